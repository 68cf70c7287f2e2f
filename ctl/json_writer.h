#pragma once

// A streaming JSON writer: appends compact JSON to a string as it is told, with
// nothing built in between, for the outputs that run once per datagram. Strings
// are escaped as the JSON library dumps them; invalid UTF-8 becomes U+FFFD.
// The caller writes keys in the order wanted (the library's documents sort them).

#include <cstdint>
#include <string>
#include <string_view>

namespace ctl {

class JsonWriter
{
public:
    explicit JsonWriter(std::string &out) : out_(out) { }

    JsonWriter &beginObject() { return open('{'); }
    JsonWriter &endObject() { return close('}'); }
    JsonWriter &beginArray() { return open('['); }
    JsonWriter &endArray() { return close(']'); }
    JsonWriter &key(std::string_view name);

    JsonWriter &value(std::string_view text);
    JsonWriter &value(const char *text) { return value(std::string_view(text)); }
    JsonWriter &value(std::uint64_t number);
    JsonWriter &value(std::uint32_t number) { return value(std::uint64_t {number}); }
    JsonWriter &value(std::uint16_t number) { return value(std::uint64_t {number}); }
    JsonWriter &value(std::uint8_t number) { return value(std::uint64_t {number}); }
    JsonWriter &value(bool flag);
    JsonWriter &null();
    // A string, or null when it is empty.
    JsonWriter &nameOrNull(std::string_view name) { return name.empty() ? null() : value(name); }
    // Text written as it is: the caller has made it a valid JSON value.
    JsonWriter &raw(std::string_view json);

    // Begins a string value whose content the caller appends to out() unescaped
    // (only characters that need no escape), then ends with endString().
    std::string &beginString();
    JsonWriter &endString();

    template<class T> JsonWriter &member(std::string_view name, const T &v)
    {
        return key(name).value(v);
    }

private:
    void separate()
    {
        if (comma_)
            out_ += ',';
    }
    JsonWriter &open(char c)
    {
        separate();
        out_ += c;
        comma_ = false;
        return *this;
    }
    JsonWriter &close(char c)
    {
        out_ += c;
        comma_ = true;
        return *this;
    }

    std::string &out_;
    bool comma_ = false;
};

// text as the content of a JSON string (without the quotes).
void appendJsonEscaped(std::string &out, std::string_view text);

} // namespace ctl
