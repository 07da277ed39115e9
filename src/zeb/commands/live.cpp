// live: the perch's side of its Radira (the monitor agent): notes for it, the
// context it saved, and the sign-off.
#include <nlohmann/json.hpp>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/inbox.hpp"
#include "../store/platform.hpp"
#include "../store/root.hpp"
#include "commands.hpp"
#include "common.hpp"

namespace zeb::commands {

namespace {

constexpr const char* kCommuneUsage = usage::kLiveCommune;
constexpr const char* kPsycheUsage = usage::kLivePsyche;
constexpr const char* kSignoffUsage = usage::kLiveSignoff;

std::optional<std::string> optional_id(const std::vector<std::string>& positional) {
    if (positional.empty()) return std::nullopt;
    return positional[0];
}

int commune(const Args& args) {
    auto parsed = parse_args(args, {}, 1, kCommuneUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kCommuneUsage,
                           "zeb live commune <self_id>.");
    require_perch(root, id);
    auto note = read_body();
    auto dir = root.agent(id) / "commune";
    ensure_directory(dir);
    deliver_message(dir, id, false, note);
    status("COMMUNED:" + id);
    return 0;
}

int psyche_download(const Args& args) {
    close_stdin();
    auto parsed = parse_args(args, {}, 1, kPsycheUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kPsycheUsage,
                           "zeb live psyche-download <self_id>.");
    require_perch(root, id);
    auto path = root.agent(id) / "live_context.md";
    require_stdout("live psyche-download");
    auto context = read_file_if_exists(path, kMaxBody);
    if (!context) {
        status("PSYCHE:" + id + ": no saved context at " + path.string());
        return 0;
    }
    if (!write_stdout(*context)) fail("cannot write to standard output: " + errno_text(errno));
    return 0;
}

int signoff(const Args& args) {
    close_stdin();
    Args rest = args;
    bool flag = true;
    if (!rest.empty() && (rest[0] == "true" || rest[0] == "false")) {
        flag = rest[0] == "true";
        rest.erase(rest.begin());
    }
    auto parsed = parse_args(rest, {}, 1, kSignoffUsage);
    auto root = StateRoot::from_environment();
    auto id = resolve_self(root, optional_id(parsed.positional), kSignoffUsage,
                           "zeb live signoff [true|false] <self_id>.");
    require_perch(root, id);
    auto dir = root.agent(id);
    ensure_directory(dir);
    nlohmann::json record = {{"zeb_id", id}, {"signoff", flag}, {"time", utc_now()}};
    write_file_atomic(dir / "signoff.json", record.dump());
    status("SIGNED_OFF:" + id);
    return 0;
}

}  // namespace

int live(const Args& args) {
    if (args.empty()) usage_error(usage::kLive, "missing live subcommand");
    Args rest(args.begin() + 1, args.end());
    if (args[0] == "commune") return commune(rest);
    if (args[0] == "psyche-download") return psyche_download(rest);
    if (args[0] == "signoff") return signoff(rest);
    usage_error(usage::kLive, "unknown live subcommand '" + shown_safely(args[0]) + "'");
}

}  // namespace zeb::commands
