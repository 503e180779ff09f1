// A CD-ROM host layer that a test scripts: it records every call as made and answers as told,
// and counts the pauses without sleeping.
#pragma once

#include "platform/cd_host.h"

#include <array>
#include <cstdint>
#include <deque>
#include <vector>

class ScriptedCdHost : public CdHost {
  public:
    // One device request as the layer received it, before any answer was written.
    struct Sent {
        uint8_t drive;
        std::array<uint8_t, REQ_SIZE> header;
        std::vector<uint8_t> block; // as many bytes as the header's transfer count
        int pauses_before;          // pauses counted when the request arrived
    };
    // The driver's answer to one request: the status word, and bytes written into the control
    // block from `block_offset` on.
    struct Answer {
        uint16_t status = 0;
        std::vector<uint8_t> block_bytes;
        size_t block_offset = 1;
    };
    struct VtocRead {
        uint8_t drive;
        uint16_t index;
    };

    // Installation check: without `installed`, nothing is written back.
    bool installed = false;
    uint16_t drive_count = 0;
    uint16_t first_drive = 0;
    // Version: without `reports_version`, nothing is written back.
    bool reports_version = false;
    uint8_t major = 0;
    uint8_t minor = 0;
    // Volume descriptor reads: the bytes copied into the buffer on success, and the outcome.
    bool vtoc_ok = true;
    uint16_t vtoc_result = 1; // the descriptor type on success, the error code on failure
    std::vector<uint8_t> vtoc_bytes = std::vector<uint8_t>(CD_SECTOR_SIZE, 0);

    // Last session: without `multisession`, the drive tells none.
    bool multisession = false;
    uint32_t session_start = 0;
    int session_asks = 0;

    // Answers to the coming requests, one each, in order; a request with none left gets no
    // answer at all: the header and the block stay as sent.
    std::deque<Answer> answers;

    // What was asked.
    std::vector<Sent> sent;
    std::vector<VtocRead> vtoc_reads;
    int install_checks = 0;
    int version_calls = 0;
    int pauses = 0;

    void install_check(uint16_t& count, uint16_t& first) override;
    void version(uint8_t& major_out, uint8_t& minor_out) override;
    bool read_vtoc(uint8_t drive, uint16_t index, uint8_t* buffer, uint16_t& result) override;
    void send_request(uint8_t drive, uint8_t* header, uint8_t* block) override;
    void pause_100ms() override { ++pauses; }
    bool last_session(uint8_t drive, uint32_t& start) override;
};
