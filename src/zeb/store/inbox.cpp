/*
 * Delivers, lists and reads inbox messages, and keeps the record of who sent a perch messages.
 * deliver_message records the sender through record_sender, then writes the header line and body
 * under a unique name ending in .n or .d, and removes a sender entry it made if the write fails.
 * scan_inbox picks message names from a listing, and read_message splits one file at its first
 * newline. The senders record is either the older one-id-a-line file or a directory of empty
 * files, and record_sender turns the first into the second when it writes.
 */
#include "inbox.hpp"

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>

#include "errors.hpp"
#include "fs.hpp"
#include "ids.hpp"
#include "os_text.hpp"
#include "root.hpp"

namespace zeb {

namespace {
constexpr std::string_view kNormalSuffix = ".n";
constexpr std::string_view kDeferredSuffix = ".d";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// The older form of the senders record: a file of one id a line.
bool listed_in_old_senders_file(const HeldDir& perch, const std::string& sender) {
    const auto text = perch.read_file_if_exists(perch_files::kSenders, kMaxBody);
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        const auto eol = rest.find('\n');
        if (rest.substr(0, eol) == sender) return true;
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return false;
}

// Makes sure the sender has its entry; true when this call made it.
bool record_sender(const HeldDir& perch, const std::string& sender) {
    if (perch.status(perch_files::kSenders).kind == platform::FileKind::regular) {
        // The older form: its ids move into the directory that replaces it
        // (however many it grew to).
        const auto text = perch.read_file_if_exists(perch_files::kSenders, kMaxBody);
        const std::string aside = ".senders-" + unique_name();
        // The old file is renamed aside before the directory takes its name; ENOENT passes, as
        // another writer may have moved it first.
        if (int error = perch.try_rename(perch_files::kSenders, perch, aside);
            error != 0 && error != ENOENT)
            fail_io("replace", perch.path_of(perch_files::kSenders), error);
        const HeldDir senders = perch.make_dir(perch_files::kSenders);
        std::string_view rest = text ? std::string_view(*text) : std::string_view();
        while (!rest.empty()) {
            const auto eol = rest.find('\n');
            const std::string id(rest.substr(0, eol));
            // Only valid ids become entries, since each id is used as a file name; empty and
            // malformed lines are dropped.
            if (is_valid_id(id)) senders.touch(id);
            if (eol == std::string_view::npos) break;
            rest.remove_prefix(eol + 1);
        }
        perch.remove(aside);
    }
    // Reached whether or not the old file was moved; an existing regular entry means this sender
    // was recorded before, so the call returns false.
    const HeldDir senders = perch.make_dir(perch_files::kSenders);
    platform::FileStatus status;
    if (senders.try_status(sender, status) == 0 && status.kind == platform::FileKind::regular)
        return false;
    senders.touch(sender);
    return true;
}

}  // namespace

void deliver_message(const HeldDir& inbox, const HeldDir* perch, const std::string& from,
                     bool deferred, std::string_view body) {
    bool recorded = false;
    try {
        // The sender is recorded before the message is written, so a reply is allowed as soon as
        // the message can be read.
        if (perch) recorded = record_sender(*perch, from);
        nlohmann::json header = {{"from", from}, {"time", utc_now()}, {"deferred", deferred}};
        // dump() writes the JSON on one line, escaping any newline inside a string, so the first
        // '\n' of the file ends the header.
        std::string bytes = header.dump();
        bytes += '\n';
        bytes.append(body);
        std::string name = unique_name();
        name += deferred ? kDeferredSuffix : kNormalSuffix;
        inbox.write_atomic(name, bytes);
    } catch (const Failure& failure) {
        // A sender whose first message failed is not one.
        if (recorded) {
            if (auto senders = perch->open_dir_if_exists(perch_files::kSenders))
                (void)senders->try_remove(from);
        }
        // The original error travels on, so a caller can still tell a passing error from a lasting
        // one.
        fail(std::string(failure.what()) + "; nothing delivered", failure.error());
    }
}

bool has_sent(const HeldDir& perch, const std::string& sender) {
    const platform::FileStatus record = perch.status(perch_files::kSenders);
    if (record.kind == platform::FileKind::regular)
        return listed_in_old_senders_file(perch, sender);
    if (record.kind == platform::FileKind::missing) return false;
    auto senders = perch.open_dir_if_exists(perch_files::kSenders);
    // Any kind other than a regular file or missing is opened as the senders directory, and a
    // sender counts only when its entry there is a regular file.
    return senders && senders->status(sender).kind == platform::FileKind::regular;
}

std::vector<InboxEntry> scan_inbox(const HeldDir& inbox) {
    std::vector<InboxEntry> entries;
    for (auto& listed : inbox.list_entries()) {
        const std::string_view name = listed.name;
        // Dot names: temporary files of writers, messages set aside.
        if (name.empty() || name.front() == '.') continue;
        InboxEntry entry{std::move(listed.name), false, listed.kind == platform::FileKind::regular};
        if (ends_with(entry.name, kDeferredSuffix))
            entry.deferred = true;
        else if (!ends_with(entry.name, kNormalSuffix))
            continue;
        entries.push_back(std::move(entry));
    }
    return entries;
}

bool read_message(const HeldDir& inbox, const InboxEntry& entry, Message& message) {
    const std::string& file = entry.name;
    const std::string shown = text_of(inbox.path_of(file));
    std::optional<std::string> text =
        inbox.read_file_if_exists(file, kMaxMessageFile, entry.listed_regular);
    if (!text) return false;
    const auto eol = text->find('\n');
    if (eol == std::string::npos) fail("message file " + shown + " has no header line");
    // Parsing without exceptions makes bad JSON a discarded value, reported below as an unreadable
    // header. Only "from" is read, because deferral comes from the name's suffix.
    auto header = nlohmann::json::parse(std::string_view(*text).substr(0, eol), nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("from") ||
        !header["from"].is_string())
        fail("message file " + shown + " has an unreadable header");
    message.from = header["from"].get<std::string>();
    if (!is_valid_id(message.from))
        fail("message file " + shown + " names the sender " +
             invalid_id_reason("perch id", message.from));
    text->erase(0, eol + 1);
    message.body = std::move(*text);
    return true;
}

}  // namespace zeb
