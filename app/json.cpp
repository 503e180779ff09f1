/*
 * Builds JSON text in one growing string. Keys and values both pass through before_value, which
 * writes the comma and the line start that their container asks for. levels_ holds the containers
 * still open, and after_key_ tells that a key was just written, so that its value follows on the
 * same line. Calls must nest: an end call needs an open container, as close() pops the last level.
 */
#include "app/json.h"

#include "platform/codepage.h"

#include <charconv>

namespace {

// An ASCII byte inside a string: quote, backslash and control bytes (DEL too) escaped.
void put_ascii(std::string& out, unsigned char c) {
    switch (c) {
    case '"':
        out += "\\\"";
        return;
    case '\\':
        out += "\\\\";
        return;
    case '\n':
        out += "\\n";
        return;
    case '\r':
        out += "\\r";
        return;
    case '\t':
        out += "\\t";
        return;
    default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
        static const char hex[] = "0123456789abcdef";
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
        return;
    }
    out += char(c);
}

// The length of the valid UTF-8 sequence at text[i] (its first byte 0x80 or more), 0 if none.
size_t utf8_sequence(std::string_view text, size_t i) {
    auto at = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    unsigned char c = at(0);
    // Continuation bytes (0x80 to 0xBF), 0xC0, 0xC1 and bytes from 0xF5 up cannot begin a sequence
    // and get length 0.
    size_t len = c >= 0xC2 && c <= 0xDF   ? 2
                 : c >= 0xE0 && c <= 0xEF ? 3
                 : c >= 0xF0 && c <= 0xF4 ? 4
                                          : 0;
    // Checking the length first keeps at() inside the text for a sequence cut off at its end.
    if (len == 0 || len > text.size() - i) return 0;
    for (size_t k = 1; k < len; ++k)
        if ((at(k) & 0xC0) != 0x80) return 0;
    // Overlong forms, surrogates and code points past U+10FFFF are not valid.
    if (c == 0xE0 && at(1) < 0xA0) return 0;
    if (c == 0xED && at(1) >= 0xA0) return 0;
    if (c == 0xF0 && at(1) < 0x90) return 0;
    if (c == 0xF4 && at(1) >= 0x90) return 0;
    return len;
}

} // namespace

void json_string_cp437(std::string& out, std::string_view text) {
    json_string_utf8(out, cp437_to_utf8(text));
}

void json_string_utf8(std::string& out, std::string_view text) {
    out += '"';
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            put_ascii(out, c);
            ++i;
        } else if (size_t len = utf8_sequence(text, i)) {
            out.append(text.substr(i, len));
            i += len;
        } else {
            out += "\xEF\xBF\xBD"; // U+FFFD
            // Only one byte is skipped, so valid text behind a broken sequence survives: the bytes
            // E2 41 give U+FFFD and then "A".
            ++i;
        }
    }
    out += '"';
}

void JsonWriter::new_line() {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
}

void JsonWriter::before_value() {
    // The key has already written the separator, so its value must not add another.
    if (after_key_) {
        after_key_ = false;
        return;
    }
    if (levels_.empty()) return;
    Level& level = levels_.back();
    if (!level.empty) out_ += level.one_line ? ", " : ",";
    if (!level.one_line) new_line();
    level.empty = false;
}

JsonWriter& JsonWriter::open(char open, char close, bool one_line) {
    before_value();
    out_ += open;
    levels_.push_back({close, one_line || (!levels_.empty() && levels_.back().one_line)});
    return *this;
}

JsonWriter& JsonWriter::close() {
    // Copied, because the pop ends the life of the element. Popping before new_line() also puts
    // the closing bracket at the indentation of the parent; an empty container closes on the same
    // line.
    Level level = levels_.back();
    levels_.pop_back();
    if (!level.one_line && !level.empty) new_line();
    out_ += level.close;
    if (levels_.empty()) out_ += '\n';
    return *this;
}

JsonWriter& JsonWriter::begin_object(bool one_line) {
    return open('{', '}', one_line);
}
JsonWriter& JsonWriter::end_object() {
    return close();
}
JsonWriter& JsonWriter::begin_array(bool one_line) {
    return open('[', ']', one_line);
}
JsonWriter& JsonWriter::end_array() {
    return close();
}

JsonWriter& JsonWriter::key(std::string_view name) {
    before_value();
    json_string_utf8(out_, name);
    out_ += ": ";
    after_key_ = true;
    return *this;
}

JsonWriter& JsonWriter::cp437(std::string_view text) {
    before_value();
    json_string_cp437(out_, text);
    return *this;
}

JsonWriter& JsonWriter::utf8(std::string_view text) {
    before_value();
    json_string_utf8(out_, text);
    return *this;
}

JsonWriter& JsonWriter::number(int64_t value) {
    before_value();
    // The longest 64-bit values take 20 characters, sign included, so to_chars cannot run out of
    // room.
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::number_u(uint64_t value) {
    before_value();
    char buf[24];
    out_.append(buf, std::to_chars(buf, buf + sizeof buf, value).ptr);
    return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
    return *this;
}

JsonWriter& JsonWriter::null() {
    before_value();
    out_ += "null";
    return *this;
}
