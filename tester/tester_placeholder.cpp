// replaced by the tester modules
