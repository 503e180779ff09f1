// JSON output for the views of a result file: a writer that keeps the commas and the indentation,
// and string escaping that is safe for any byte (control bytes, quotes, invalid UTF-8).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Appends `text` as a JSON string, quotes included, each code page 437 byte (the result file's
// text) as its character in UTF-8.
void json_string_cp437(std::string& out, std::string_view text);
// The same for UTF-8 text; a byte that is not part of valid UTF-8 shows as U+FFFD.
void json_string_utf8(std::string& out, std::string_view text);

// Builds one JSON document. Values inside an object need a key() first. Members of a container
// opened with `one_line` are written on one line ("{"a": 1, "b": 2}"), and so is everything
// inside it; other containers put each member on a line of its own, indented by two blanks.
class JsonWriter {
  public:
    JsonWriter& begin_object(bool one_line = false);
    JsonWriter& end_object();
    JsonWriter& begin_array(bool one_line = false);
    JsonWriter& end_array();
    JsonWriter& key(std::string_view name); // written as UTF-8
    JsonWriter& cp437(std::string_view text);
    JsonWriter& utf8(std::string_view text);
    JsonWriter& number(int64_t value);
    JsonWriter& number_u(uint64_t value);
    JsonWriter& boolean(bool value);
    JsonWriter& null();
    // The document so far; a line end follows once the outermost value is closed.
    const std::string& text() const { return out_; }

  private:
    struct Level {
        char close;
        bool one_line;
        bool empty = true;
    };
    void before_value();
    JsonWriter& open(char open, char close, bool one_line);
    JsonWriter& close();
    void new_line();

    std::string out_;
    std::vector<Level> levels_;
    bool after_key_ = false;
};
