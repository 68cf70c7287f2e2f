#pragma once

// A BDT file judged before it is written to a BBMD: what the reader made of it,
// where it dropped text or read it in a way a person would not expect, and the
// entries that the audit would call errors, each with its line.

#include "audit/audit.h"

#include "bdt/bdt_reader.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace audit {

struct FileEntry
{
    bvll::BdtEntry entry;
    std::int32_t line = 0;
};

struct FileProblem
{
    std::int32_t line = 0;
    std::size_t column = 0; // from 1; 0 for the line as a whole
    Severity severity = Severity::Warning;
    std::string text; // one line, without the file and line
};

struct FileCheck
{
    // Where the reader stopped, if it did; it is also the first error at its line.
    std::optional<bdt::Failure> failure;
    std::vector<FileEntry> entries; // those read (above the failure, if any)
    // By line, then column. Errors: the failure, the same address:port twice, an
    // address that is no host (0.0.0.0, 255.255.255.255, multicast, class E, the
    // network or broadcast address under its own mask), a mask with gaps, port 0.
    // Warnings: every remark of the reader (text dropped or read unexpectedly).
    std::vector<FileProblem> problems;
    // It read, and holds no entry at all: empty, blank, all comment or all NUL.
    bool noEntry = false;
};

// The text is read as the BDT reader reads a file for a BBMD: at most 151 entries.
FileCheck checkFile(std::span<const std::uint8_t> text);

// By the audit's rule: kExitErrors with any error, kExitWarnings with warnings
// alone, else kExitClean.
int exitCode(const FileCheck &check);

// Why no BBMD can be at entry's address (under its mask), as one line
// ("192.0.2.255:47808 255.255.255.0: no BBMD can have the broadcast address of its
// subnet 192.0.2.0/24"), or nothing.
std::optional<std::string> notHostText(const bvll::BdtEntry &entry);

} // namespace audit
