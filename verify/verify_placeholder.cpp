// replaced by the checksum modules
