// The inbox: one file per message, delivered by write-then-rename.
//
// A message file is named "<unique name>.n" (normal) or "<unique name>.d"
// (deferred), so names sort oldest first and a reader tells a deferred one
// without opening it. Its first line is a JSON header
// {"from":..,"time":..,"deferred":..}; the body follows, byte for byte.
// Temporary files start with '.' and are never read as messages.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zeb {

struct InboxEntry {
    std::string name;
    bool deferred = false;
};

struct Message {
    std::string from;
    std::string time;
    bool deferred = false;
    std::string body;
};

// Delivers one message into the inbox directory.
void deliver_message(const std::filesystem::path& inbox, const std::string& from, bool deferred,
                     std::string_view body);

// Undelivered messages, oldest first.
[[nodiscard]] std::vector<InboxEntry> scan_inbox(const std::filesystem::path& inbox);

// Reads a message file; fails with a message naming the file when it is
// corrupt. Returns false when the file is gone (taken by another reader).
[[nodiscard]] bool read_message(const std::filesystem::path& file, Message& message);

}  // namespace zeb
