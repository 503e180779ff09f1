/*
 * Plays a CD-ROM drive from values the test sets beforehand and keeps a log of the calls. Device
 * requests take their answers from a queue, one each, while the other calls answer from fixed
 * fields as often as asked.
 */
#include "tests/support/scripted_cd_host.h"

#include "platform/le.h"

#include <algorithm>
#include <cstring>

void ScriptedCdHost::install_check(uint16_t& count, uint16_t& first) {
    ++install_checks;
    if (!installed) return;
    count = drive_count;
    first = first_drive;
}

void ScriptedCdHost::version(uint8_t& major_out, uint8_t& minor_out) {
    ++version_calls;
    if (!reports_version) return;
    major_out = major;
    minor_out = minor;
}

bool ScriptedCdHost::read_vtoc(uint8_t drive, uint16_t index, uint8_t* buffer, uint16_t& result) {
    vtoc_reads.push_back({drive, index});
    if (vtoc_ok)
        std::memcpy(buffer, vtoc_bytes.data(), std::min(vtoc_bytes.size(), CD_SECTOR_SIZE));
    // Set on failure too, where it carries the error code.
    result = vtoc_result;
    return vtoc_ok;
}

void ScriptedCdHost::send_request(uint8_t drive, uint8_t* header, uint8_t* block) {
    Sent s{drive, {}, {}, pauses};
    // Copied before the answer below overwrites the caller's header and block.
    std::memcpy(s.header.data(), header, REQ_SIZE);
    uint16_t length = get_u16(header + REQ_COUNT);
    s.block.assign(block, block + length);
    sent.push_back(std::move(s));
    if (answers.empty()) return;
    Answer a = std::move(answers.front());
    answers.pop_front();
    put_u16(header + REQ_STATUS, a.status);
    // Answer bytes beyond the request's transfer count are dropped, so the caller's block is not
    // overrun.
    for (size_t i = 0; i < a.block_bytes.size() && a.block_offset + i < length; ++i)
        block[a.block_offset + i] = a.block_bytes[i];
}

bool ScriptedCdHost::last_session(uint8_t, uint32_t& start) {
    ++session_asks;
    if (multisession) start = session_start;
    return multisession;
}
