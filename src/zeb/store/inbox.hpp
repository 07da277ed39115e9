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

// The largest message body that is delivered, and the largest message file
// that a reader takes into memory (the body and its header line).
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;
inline constexpr const char* kMaxBodyText = "64 MiB (67108864 bytes)";
inline constexpr std::size_t kMaxMessageFile = kMaxBody + 4096;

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

// The senders file of a perch: one id a line, each perch that ever sent it a
// message (what allows a reply to that perch).
[[nodiscard]] bool has_sent(const std::filesystem::path& senders, const std::string& sender);
// Adds the sender unless listed already; fails when the file cannot be used.
void record_sender(const std::filesystem::path& senders, const std::string& sender);

// Undelivered messages, oldest first.
[[nodiscard]] std::vector<InboxEntry> scan_inbox(const std::filesystem::path& inbox);

// Reads a message file; fails with a message naming the file when it is
// corrupt, not a regular file, larger than kMaxMessageFile or too large for
// the memory at hand. Returns false when the file is gone (taken by another
// reader).
[[nodiscard]] bool read_message(const std::filesystem::path& file, Message& message);

}  // namespace zeb
