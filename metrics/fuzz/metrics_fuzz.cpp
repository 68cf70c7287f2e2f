// Strings from devices and site files end up in label values: whatever they hold,
// each line of the file is one well-formed sample or comment, in valid UTF-8.

#include "metrics/metrics.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

// A label value as the format reads it: from after the opening quote to the
// closing one; nothing but the three escapes; the unescaped text is returned.
std::size_t skipValue(std::string_view line, std::size_t i)
{
    while (i < line.size() && line[i] != '"') {
        if (line[i] == '\\') {
            check(i + 1 < line.size());
            const char e = line[i + 1];
            check(e == '\\' || e == '"' || e == 'n');
            i += 2;
        } else {
            ++i;
        }
    }
    check(i < line.size());
    return i + 1;
}

bool validUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (n == 0 || s.size() - i < n)
            return false;
        for (std::size_t k = 1; k < n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    // Up to four strings, split at 0xFF: the site, a BBMD, its seen-as address, an IP mode.
    std::string parts[4];
    std::size_t part = 0;
    for (const char c : input) {
        if (static_cast<unsigned char>(c) == 0xFF && part < 3)
            ++part;
        else
            parts[part] += c;
    }
    metrics::Run run;
    run.site = parts[0];
    metrics::Bbmd b;
    b.name = parts[1];
    b.seenAs = parts[2];
    b.ipMode = parts[3];
    b.path = parts[3];
    run.bbmds = {b, b};
    run.findings = {{parts[2], parts[3], 1}};
    run.cells = {{0, 1, 1}};
    const std::string text = metrics::render(run);
    check(!text.empty() && text.back() == '\n');
    check(validUtf8(text));
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string_view line(text.data() + start, end - start);
        start = end + 1;
        if (line.starts_with("# HELP ") || line.starts_with("# TYPE "))
            continue;
        check(line.starts_with("bbmd_"));
        std::size_t i = line.find('{');
        check(i != std::string_view::npos);
        ++i;
        for (;;) {
            const std::size_t eq = line.find("=\"", i);
            check(eq != std::string_view::npos);
            for (std::size_t k = i; k < eq; ++k)
                check((line[k] >= 'a' && line[k] <= 'z') || line[k] == '_');
            i = skipValue(line, eq + 2);
            check(i < line.size());
            if (line[i] == '}')
                break;
            check(line[i] == ',');
            ++i;
        }
        check(line.substr(i, 2) == "} ");
    }
    return 0;
}
