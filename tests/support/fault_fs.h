// A FUSE mount of the test program faultfs over a folder or an image file, failing reads, opens
// and writes as the test's rules say (the rules are described in tests/faultfs/faultfs.cpp).
#pragma once

#include <string>
#include <sys/types.h>

// Whether FUSE mounts can be made here; `why` gets the one-line reason when not
// (e.g. "needs /dev/fuse (fuse3)"). Tries one mount, once per program.
bool fault_fs_available(std::string* why);

// Mounts faultfs over `backing` at `mountpoint` (an empty folder), with no rules yet. Make it in
// the thread that outlives it (faultfs ends with the thread that started it), and destroy it
// before the folders it uses go.
class FaultFs {
  public:
    FaultFs(const std::string& backing, const std::string& mountpoint,
            const std::string& log_file = {});
    ~FaultFs(); // unmounts and waits for the process; never leaves a mount behind
    FaultFs(const FaultFs&) = delete;
    FaultFs& operator=(const FaultFs&) = delete;

    bool ok() const { return mounted_; } // mounted
    const std::string& mount() const { return mount_; }
    void set_rules(const std::string& text); // atomic replace of the rules file

    // Unmounts now; faultfs's exit status (0 after a clean unmount), -1 when it is unknown.
    int stop();
    // What faultfs wrote on its standard error (bad rules, why a mount failed).
    std::string messages() const;

  private:
    std::string mount_;
    std::string canonical_mount_; // as /proc/self/mountinfo spells it
    std::string dir_;             // private: the rules files and faultfs's messages
    pid_t pid_ = -1;
    bool mounted_ = false;
    int exit_code_ = -1;
    int rules_version_ = 0;
};
