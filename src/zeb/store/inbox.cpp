#include "inbox.hpp"

#include <new>
#include <nlohmann/json.hpp>
#include <optional>

#include "errors.hpp"
#include "fs.hpp"

namespace zeb {

namespace {
constexpr std::string_view kNormalSuffix = ".n";
constexpr std::string_view kDeferredSuffix = ".d";

bool ends_with(std::string_view text, std::string_view suffix) {
    return text.size() > suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}
}  // namespace

void deliver_message(const fs::path& inbox, const std::string& from, bool deferred,
                     std::string_view body) {
    nlohmann::json header = {{"from", from}, {"time", utc_now()}, {"deferred", deferred}};
    std::string bytes = header.dump();
    bytes += '\n';
    bytes.append(body);
    std::string name = unique_name();
    name += deferred ? kDeferredSuffix : kNormalSuffix;
    write_file_atomic(inbox / name, bytes);
}

bool has_sent(const fs::path& senders, const std::string& sender) {
    auto text = read_file_if_exists(senders);
    if (!text) return false;
    std::string_view rest = *text;
    while (!rest.empty()) {
        auto eol = rest.find('\n');
        if (rest.substr(0, eol) == sender) return true;
        if (eol == std::string_view::npos) break;
        rest.remove_prefix(eol + 1);
    }
    return false;
}

void record_sender(const fs::path& senders, const std::string& sender) {
    if (!has_sent(senders, sender)) append_line(senders, sender);
}

std::vector<InboxEntry> scan_inbox(const fs::path& inbox) {
    std::vector<InboxEntry> entries;
    for (auto& name : list_directory(inbox)) {
        // Dot names: temporary files of writers and messages set aside.
        if (name.empty() || name.front() == '.') continue;
        if (ends_with(name, kNormalSuffix))
            entries.push_back({name, false});
        else if (ends_with(name, kDeferredSuffix))
            entries.push_back({name, true});
    }
    return entries;
}

bool read_message(const fs::path& file, Message& message) {
    std::optional<std::string> text;
    try {
        text = read_file_if_exists(file, kMaxMessageFile);
    } catch (const std::bad_alloc&) {
        fail("message file " + file.string() + " does not fit in memory");
    }
    if (!text) return false;
    auto eol = text->find('\n');
    if (eol == std::string::npos) fail("message file " + file.string() + " has no header line");
    auto header = nlohmann::json::parse(std::string_view(*text).substr(0, eol), nullptr, false);
    if (header.is_discarded() || !header.is_object() || !header.contains("from") ||
        !header["from"].is_string())
        fail("message file " + file.string() + " has an unreadable header");
    message.from = header["from"].get<std::string>();
    auto time = header.find("time");
    message.time = time != header.end() && time->is_string() ? time->get<std::string>() : "";
    auto deferred = header.find("deferred");
    message.deferred = deferred != header.end() && deferred->is_boolean() && deferred->get<bool>();
    message.body = text->substr(eol + 1);
    return true;
}

}  // namespace zeb
