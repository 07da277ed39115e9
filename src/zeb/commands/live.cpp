// live: the perch's side of its Radira (the monitor agent): notes for it, the
// context it saved, and the sign-off.
#include <nlohmann/json.hpp>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/inbox.hpp"
#include "os_text.hpp"
#include "../store/platform.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

constexpr const char* kCommuneUsage = usage::kLiveCommune;
constexpr const char* kPsycheUsage = usage::kLivePsyche;
constexpr const char* kSignoffUsage = usage::kLiveSignoff;

// agents/<id>/, made when missing.
HeldDir agent_dir(const StateRoot& root, const std::string& id) {
    return root.dir().make_dir("agents").make_dir(id);
}

std::optional<std::string> optional_id(const std::vector<std::string>& positional) {
    if (positional.empty()) return std::nullopt;
    return positional[0];
}

int commune(const Args& args) {
    auto parsed = parse_args(args, {}, 1, kCommuneUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kCommuneUsage,
                           "zeb live commune <self_id>.");
    (void)require_perch(root, id);
    auto note = read_body();
    const HeldDir notes = agent_dir(root, id).make_dir("commune");
    deliver_message(notes, nullptr, id, false, note);
    status("COMMUNED:" + id);
    return 0;
}

int psyche_download(const Args& args) {
    // Nothing here reads standard input, so it is closed first; commune, by contrast, keeps it
    // open to read the note.
    close_stdin();
    auto parsed = parse_args(args, {}, 1, kPsycheUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kPsycheUsage,
                           "zeb live psyche-download <self_id>.");
    (void)require_perch(root, id);
    // Standard output is checked before any lookup, so a closed output fails before the saved
    // context is read.
    require_stdout("live psyche-download");
    const char* name = "live_context.md";
    std::optional<std::string> context;
    std::optional<HeldDir> agents = root.dir().open_dir_if_exists("agents");
    std::optional<HeldDir> dir = agents ? agents->open_dir_if_exists(id) : std::nullopt;
    // Each missing level (agents/, the perch's folder or the file itself) leaves context empty;
    // the read is capped at kMaxBody.
    if (dir) context = dir->read_file_if_exists(name, kMaxBody);
    // A perch with no saved context is not an error: it gets a PSYCHE note on standard error and
    // exit status 0.
    if (!context) {
        status("PSYCHE:" + id + ": no saved context at " +
               text_of(root.path() / "agents" / path_of(id) / name));
        return 0;
    }
    if (!write_stdout(*context)) {
        // errno is copied at once, since building the message text could overwrite it.
        const int error = errno;
        fail("cannot write to standard output: " + errno_text(error), error);
    }
    return 0;
}

int signoff(const Args& args) {
    close_stdin();
    Args rest = args;
    bool flag = true;
    // A leading true or false is taken off before parse_args, so it never counts as the one
    // positional id; for example "signoff false w1" gives flag false and rest ["w1"], while
    // "signoff w1" keeps the default true.
    if (!rest.empty() && (rest[0] == "true" || rest[0] == "false")) {
        flag = rest[0] == "true";
        rest.erase(rest.begin());
    }
    auto parsed = parse_args(rest, {}, 1, kSignoffUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kSignoffUsage,
                           "zeb live signoff [true|false] <self_id>.");
    (void)require_perch(root, id);
    nlohmann::json record = {{"zeb_id", id}, {"signoff", flag}, {"time", utc_now()}};
    // The sign-off is written as one JSON object holding the id, the flag and the current UTC
    // time, replacing any earlier signoff.json of this perch.
    agent_dir(root, id).write_atomic("signoff.json", record.dump());
    status("SIGNED_OFF:" + id);
    return 0;
}

}  // namespace

int live(const Args& args) {
    if (args.empty()) usage_error(usage::kLive, "missing live subcommand");
    // Each subcommand gets the arguments after its own name.
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "commune") return commune(rest);
    if (args[0] == "psyche-download") return psyche_download(rest);
    if (args[0] == "signoff") return signoff(rest);
    usage_error(usage::kLive, "unknown live subcommand '" + shown_safely(args[0]) + "'");
}

}  // namespace zeb::commands
