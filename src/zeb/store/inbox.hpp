// The inbox: one file per message, delivered by write-then-rename.
//
// A message file is named "<unique name>.n" (normal) or "<unique name>.d"
// (deferred), so names sort oldest first and a reader tells a deferred one
// without opening it. Its first line is a JSON header
// {"from":..,"time":..,"deferred":..}; the body follows, byte for byte.
// Names starting with '.' are never read as messages: temporary files of
// writers, messages set aside (".unreadable-<name>") and the probe of a poll
// that claims the inbox (".claimed-<pid>").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dir.hpp"

namespace zeb {

// The largest message body that is delivered, and the largest message file
// that a reader takes into memory (the body and its header line).
inline constexpr std::size_t kMaxBody = std::size_t{64} << 20;
inline constexpr const char* kMaxBodyText = "64 MiB (67108864 bytes)";
inline constexpr std::size_t kMaxMessageFile = kMaxBody + 4096;

inline constexpr const char* kClaimedPrefix = ".claimed-";
inline constexpr const char* kSetAsidePrefix = ".unreadable-";

// Delivers one message into the inbox: the commit point of deliver, send
// and reply (and of a note to the Radira). When `sender` names a perch
// directory, the sender is recorded there first (what allows a reply), so
// that a failure of either delivers nothing.
void deliver_message(const HeldDir& inbox, const HeldDir* perch, const std::string& from,
                     bool deferred, std::string_view body);

// Whether the sender ever sent the perch a message. Each sender is one
// empty file in the perch's senders/ directory: no number of senders makes
// the record too large to use, and no write to it touches another's entry.
// A senders file of the older form (one id a line) is read too.
[[nodiscard]] bool has_sent(const HeldDir& perch, const std::string& sender);

struct InboxEntry {
    std::string name;  // <unique name>.n or .d
    bool deferred = false;
    bool listed_regular = false;  // the listing showed a regular file
};

// Undelivered messages, oldest first.
[[nodiscard]] std::vector<InboxEntry> scan_inbox(const HeldDir& inbox);

struct Message {
    std::string from;
    std::string body;
};

// Reads a message file. A Failure whose error is_passing_error() may read
// next time; any other failure (corrupt, not a regular file, too large,
// a sender that is no id) is for good. False when the file is gone (taken
// by another reader).
[[nodiscard]] bool read_message(const HeldDir& inbox, const InboxEntry& entry, Message& message);

}  // namespace zeb
