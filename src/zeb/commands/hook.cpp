// hook-subagent-start: the agent host starts a subagent; lay out a worker
// perch for it, nested below its parent. A hook never breaks its host: every
// problem is a no-op with a note on standard error and exit 0.
#include <cerrno>
#include <charconv>
#include <nlohmann/json.hpp>

#include "../store/errors.hpp"
#include "../store/fs.hpp"
#include "../store/ids.hpp"
#include "../store/platform.hpp"
#include "../store/record.hpp"
#include "../store/root.hpp"
#include "../store/session.hpp"
#include "../store/watch.hpp"
#include "commands.hpp"
#include "common.hpp"
#include "os_text.hpp"

namespace zeb::commands {

namespace {

constexpr std::size_t kMaxEvent = 1 << 20;
// No worker index reaches this: an index read from a file at or above it is
// damaged, and counting never wraps.
constexpr unsigned long long kMaxWorkerIndex = 1ULL << 62;
// How long a hook waits for another that lays out a worker of the same perch.
constexpr int kLockWaitMs = 10000;

// A reason to do nothing; its text carries one of the no-op signals.
struct NoOp {
    std::string message;
};

struct HookEvent {
    std::string session_id;
};

HookEvent read_event() {
    std::string text;
    try {
        text = read_stream_capped(platform::kStdin, kMaxEvent, "standard input");
    } catch (const Failure& failure) {
        throw NoOp{std::string("could not read hook event: ") + failure.what()};
    }
    if (text.size() > kMaxEvent) throw NoOp{"could not read hook event: larger than 1 MiB"};
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object())
        throw NoOp{"could not read hook event: not a JSON object"};
    HookEvent event;
    if (auto it = json.find("session_id"); it != json.end() && !it->is_null()) {
        if (!it->is_string()) throw NoOp{"could not read hook event: session_id is not a string"};
        event.session_id = it->get<std::string>();
        if (!event.session_id.empty() && !is_valid_id(event.session_id))
            throw NoOp{"could not read hook event: " +
                       invalid_id_reason("session id", event.session_id)};
    }
    return event;
}

std::string find_parent(const StateRoot& root, const HookEvent& event) {
    if (auto env = environment_variable("ZEB_PARENT_ID"); env && !env->empty()) {
        if (!is_valid_id(*env))
            throw NoOp{"could not use ZEB_PARENT_ID: " + invalid_id_reason("perch id", *env)};
        return *env;
    }
    if (event.session_id.empty())
        throw NoOp{"no_parent: neither ZEB_PARENT_ID nor a session_id in the hook event"};
    std::optional<std::string> parent;
    try {
        if (root.exists_for_reading()) parent = read_session_map(root, event.session_id);
    } catch (const Failure& failure) {
        throw NoOp{std::string("could not read the session map: ") + failure.what()};
    }
    if (!parent) throw NoOp{"no_parent: session " + event.session_id + " maps to no perch"};
    return *parent;
}

unsigned long long highest_nested_index(const HeldDir& nested, const std::string& parent) {
    unsigned long long highest = 0;
    for (const auto& name : nested.list()) {
        auto worker = parse_worker_name(name);
        if (worker && worker->parent == parent && worker->index > highest &&
            worker->index < kMaxWorkerIndex)
            highest = worker->index;
    }
    return highest;
}

// The last index handed out; a counter that is no number, or one so large
// that the next index would overflow, is damaged: the count goes on after
// the highest index present.
unsigned long long last_index(const HeldDir& parent_dir, const HeldDir& nested,
                              const std::string& parent) {
    const auto path = parent_dir.path_of(perch_files::kWorkingCounter);
    auto text = parent_dir.read_file_if_exists(perch_files::kWorkingCounter, kMaxStateFile);
    if (!text) return 0;
    std::string_view digits = *text;
    while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
        digits.remove_suffix(1);
    unsigned long long value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        value >= kMaxWorkerIndex) {
        status("hook-subagent-start: " + text_of(path) +
               " holds no usable number; continuing after the highest worker index present");
        return highest_nested_index(nested, parent);
    }
    return value;
}

std::string create_worker(const StateRoot& root, const std::string& parent,
                          const HookEvent& event) {
    const HeldDir& perches = *root.zebery();
    const HeldDir parent_dir = perches.open_dir(parent);
    const HeldDir nested = parent_dir.make_dir(perch_files::kNested);
    const ExclusiveLock lock(nested, perch_files::kHookLock, kLockWaitMs);
    if (!lock.held())
        throw NoOp{"could not lock " + text_of(nested.path()) + ": another hook has held it for " +
                   std::to_string(kLockWaitMs / 1000) + " s"};
    unsigned long long index = last_index(parent_dir, nested, parent);
    for (;;) {
        if (++index >= kMaxWorkerIndex)
            throw NoOp{"could not name a worker of " + parent + ": worker index overflow"};
        std::string id = parent + "-w" + std::to_string(index);
        if (!is_valid_id(id)) throw NoOp{"could not name a worker of " + parent + ": id too long"};
        // A worker of this name in the old flat layout keeps its index.
        platform::FileStatus flat;
        if (perches.try_status(id, flat) != 0 || flat.kind != platform::FileKind::missing) continue;
        if (int error = platform::make_dir(nested.handle(), id); error != 0) {
            if (error == EEXIST) continue;
            fail_io("create", nested.path_of(id), error);
        }
        register_perch(nested.open_dir(id), id, platform::parent_pid(), event.session_id,
                       kStateWorking);
        parent_dir.write_atomic(perch_files::kWorkingCounter, std::to_string(index));
        return id;
    }
}

}  // namespace

int hook_subagent_start(const Args& args) {
    (void)parse_args(args, {}, 0, usage::kHook);
    try {
        auto event = read_event();
        auto root = StateRoot::from_environment();
        auto parent = find_parent(root, event);
        if (!root.exists_for_reading() || !root.registered_perch(parent))
            throw NoOp{"AUTO-SETUP skipped: parent perch " + parent + " is not registered"};
        status("WORKER:" + create_worker(root, parent, event));
    } catch (const NoOp& noop) {
        status("hook-subagent-start: " + noop.message);
    } catch (const Failure& failure) {
        status(std::string("hook-subagent-start: could not create a worker perch: ") +
               failure.what());
    }
    return 0;
}

}  // namespace zeb::commands
