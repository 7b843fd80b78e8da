/*
 * Turns a named invocation into one call on CommandBodies and one reply on its responder. A static
 * table pairs each command name with a step that decodes the page's arguments into a closure; the
 * body runs only when that closure is called, so a bad argument is answered before any body code
 * starts. Sync rows decode and run on the calling thread, while Async rows decode on a run time
 * worker and hand the closure to spawn_blocking. Both paths end in the answer overloads, which map
 * an Answer or a TaskFailure to ok or err. Futures keep references to table rows, so the table
 * must never change once built.
 */
#include "commands/dispatcher.hpp"

#include <functional>
#include <utility>

namespace qv::commands {

namespace {

using Bodies = std::shared_ptr<CommandBodies>;
// Decodes the arguments (throwing DecodeError at the first bad key) and returns the closure that
// calls the body once.
using Prepare = std::function<std::function<Answer()>(const ArgumentReader&, const Invocation&, const Bodies&)>;

// One table row. The flag matters to start_future alone; run_sync does not consult it, so setting
// it on a Sync row has no effect.
struct Entry {
    CommandInfo info;
    Prepare prepare;
    bool rerun_after_task_failure = false;
};

// Commands whose body takes no argument.
Prepare none(Answer (CommandBodies::*body)()) {
    // The returned closure holds its own shared_ptr to the bodies, so they stay alive until a
    // queued call has finished, even if the handler is gone by then.
    return [body](const ArgumentReader&, const Invocation&, const Bodies& b) -> std::function<Answer()> {
        return [b, body] { return ((*b).*body)(); };
    };
}

// The key is kept as a bare pointer inside the static table, so pass a string literal or something
// else that lives as long as the program.
Prepare by_text(Answer (CommandBodies::*body)(std::string), const char* key) {
    return [body, key](const ArgumentReader& r, const Invocation&, const Bodies& b) -> std::function<Answer()> {
        // The init capture reads the argument now, while prepare runs, so a DecodeError surfaces
        // before the body is scheduled. The call moves the text out, which makes this closure good
        // for one call only.
        return [b, body, v = r.text(key)]() mutable { return ((*b).*body)(std::move(v)); };
    };
}

// Built on first use, which the language makes safe when several threads arrive at once. Nothing
// alters the vector afterwards, so pointers and references to its rows stay valid.
const std::vector<Entry>& entries() {
    using K = CommandKind;
    using CB = CommandBodies;
    static const std::vector<Entry> table = [] {
        std::vector<Entry> t;
        auto add = [&t](std::string_view name, K kind, Prepare prepare, bool rerun = false) {
            t.push_back(Entry{{name, kind}, std::move(prepare), rerun});
        };
        // The one row that may run twice. Its closure takes no argument, so a copy has nothing
        // that the first run could have moved away.
        add("diagnostics", K::Async, none(&CB::diagnostics), true);
        add("list_silos", K::Async, none(&CB::list_silos));
        add("list_images", K::Async, none(&CB::list_images));
        add("create_silo", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            CreateSiloArgs a;
            // The order of these reads decides which error the page sees: if both egressPolicy and
            // secrets are bad, the answer is about egressPolicy.
            a.id = r.text("id");
            a.egress_policy = r.text("egressPolicy");
            a.image_id = r.text("imageId");
            a.variables = r.map("variables");
            a.secrets = r.map("secrets");
            a.allowed_destinations = r.texts("allowedDestinations");
            return std::function<Answer()>([b, a = std::move(a)]() mutable { return b->create_silo(std::move(a)); });
        });
        add("start_silo", K::Async, by_text(&CB::start_silo, "id"));
        add("stop_silo", K::Async, by_text(&CB::stop_silo, "id"));
        add("restart_silo", K::Async, by_text(&CB::restart_silo, "id"));
        add("recover_silo", K::Async, by_text(&CB::recover_silo, "id"));
        add("destroy_silo", K::Async, by_text(&CB::destroy_silo, "id"));
        add("list_network_requests", K::Async, none(&CB::list_network_requests));
        add("list_network_audit", K::Async, none(&CB::list_network_audit));
        add("approve_request", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            // Both keys are decoded before the decision is built. A duration of 0 gives AllowOnce
            // with 0 seconds, and 300 gives AllowFor with 300.
            std::string request_id = r.text("requestId");
            const std::uint32_t seconds = r.u32("durationSeconds");
            // 0 allows once; any other value is passed on unchanged for the range check downstream.
            Approval decision = seconds == 0 ? Approval{Approval::Kind::AllowOnce, 0}
                                             : Approval{Approval::Kind::AllowFor, seconds};
            return std::function<Answer()>([b, request_id = std::move(request_id), decision]() mutable {
                return b->decide_request(std::move(request_id), decision);
            });
        });
        // Shares decide_request with approve_request, but fixes the decision here and reads no
        // durationSeconds, so a duration sent along does not change the outcome.
        add("approve_request_permanent", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            return std::function<Answer()>([b, request_id = r.text("requestId")]() mutable {
                return b->decide_request(std::move(request_id), Approval{Approval::Kind::AllowPermanent, 0});
            });
        });
        add("deny_request", K::Async, by_text(&CB::deny_request, "requestId"));
        add("clear_silo_requests", K::Async, by_text(&CB::clear_silo_requests, "id"));
        add("replace_silo_secret", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            // Captures are initialised in an unspecified order, so the keys are read into locals
            // first; that settles which of several bad keys is reported.
            std::string id = r.text("id");
            std::string name = r.text("name");
            std::string value = r.text("value");
            return std::function<Answer()>([b, id = std::move(id), name = std::move(name), value = std::move(value)]() mutable {
                return b->replace_silo_secret(std::move(id), std::move(name), std::move(value));
            });
        });
        add("clear_silo_secret", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            std::string id = r.text("id");
            std::string name = r.text("name");
            return std::function<Answer()>([b, id = std::move(id), name = std::move(name)]() mutable {
                return b->clear_silo_secret(std::move(id), std::move(name));
            });
        });
        add("open_viewer", K::Async, by_text(&CB::open_viewer, "id"));
        add("open_terminal", K::Async, by_text(&CB::open_terminal, "id"));
        add("terminal_ws_url", K::Async, by_text(&CB::terminal_ws_url, "id"));
        add("ensure_runtime", K::Async, none(&CB::ensure_runtime));
        add("runtime_facts", K::Async, none(&CB::runtime_facts));
        add("setup_status", K::Async, none(&CB::setup_status));
        add("setup_uninstall", K::Async, none(&CB::setup_uninstall));
        add("setup_fetch_token", K::Async, none(&CB::setup_fetch_token));
        add("refetch_operator_token", K::Async, none(&CB::refetch_operator_token));
        add("reveal_operator_token", K::Async, none(&CB::reveal_operator_token));
        // Sync: the body finishes on the invoking thread before the handler returns, so slow work
        // here would hold up the event loop.
        add("save_operator_token", K::Sync, by_text(&CB::save_operator_token, "token"));
        add("silo_images_status", K::Async, none(&CB::silo_images_status));
        add("silo_images_download", K::Sync, [](const ArgumentReader& r, const Invocation& inv, const Bodies& b) {
            // The handle is the invocation's own; a member "app" in the arguments is never read.
            auto app = inv.app;
            return std::function<Answer()>([b, app, names = r.texts("names")]() mutable {
                return b->silo_images_download(app, std::move(names));
            });
        });
        // The arguments are not consulted; the body gets only the invocation's own handle, copied
        // so that it outlives the invocation.
        add("silo_images_download_latest", K::Sync, [](const ArgumentReader&, const Invocation& inv, const Bodies& b) {
            auto app = inv.app;
            return std::function<Answer()>([b, app] { return b->silo_images_download_latest(app); });
        });
        add("red_team_status", K::Async, none(&CB::red_team_status));
        add("red_team_run", K::Async, none(&CB::red_team_run));
        add("list_runtimes", K::Sync, none(&CB::list_runtimes));
        // Pairing and its test wait for the gateway (up to its connect and request time-outs): on the
        // pool, so that the window keeps painting its busy state meanwhile.
        add("add_remote_runtime", K::Async, [](const ArgumentReader& r, const Invocation&, const Bodies& b) {
            std::string address = r.text("address");
            std::string fingerprint = r.text("fingerprint");
            std::string code = r.text("code");
            return std::function<Answer()>(
                [b, address = std::move(address), fingerprint = std::move(fingerprint), code = std::move(code)]() mutable {
                    return b->add_remote_runtime(std::move(address), std::move(fingerprint), std::move(code));
                });
        });
        add("remove_remote_runtime", K::Sync, by_text(&CB::remove_remote_runtime, "id"));
        add("set_active_runtime", K::Sync, by_text(&CB::set_active_runtime, "target"));
        add("pair_test", K::Async, by_text(&CB::pair_test, "id"));
        return t;
    }();
    return table;
}

// Exact, case-sensitive match by linear scan. The first hit wins, so a second row with the same
// name would never be reached. Null means an unknown command.
const Entry* find_entry(std::string_view name) {
    for (const auto& e : entries())
        if (e.info.name == name) return &e;
    return nullptr;
}

// The same text field serves both cases: a JSON value when ok is set, an error message otherwise.
void answer(Responder& responder, Answer a) {
    if (a.ok)
        responder.ok(std::move(a.text));
    else
        responder.err(std::move(a.text));
}

// A body that returned an error Answer and a body that failed as a task both reach the page
// through err; only the source of the text differs.
void answer(Responder& responder, JoinOutcome outcome) {
    if (auto* a = std::get_if<Answer>(&outcome))
        answer(responder, std::move(*a));
    else
        responder.err(std::get<TaskFailure>(outcome).text());
}

// Decodes the arguments key by key; at the first failure answers its text and returns nothing.
std::function<Answer()> prepare_or_answer(const Entry& entry, const Invocation& inv, const Bodies& bodies) {
    // The try block covers the reader's constructor as well as the decoding, so a DecodeError from
    // either is answered in the same way.
    try {
        ArgumentReader reader(inv.name, inv.args_json);
        // The reader ends with this scope. The returned closure must therefore own its values, as
        // the rows do by capturing copies rather than references.
        return entry.prepare(reader, inv, bodies);
    } catch (const DecodeError& e) {
        inv.responder->err(e.what());
        // An empty function tells the caller that the reply has already been sent; it must return
        // without answering again.
        return {};
    }
}

void run_sync(const Entry& entry, Invocation& inv, const Bodies& bodies) {
    std::function<Answer()> closure = prepare_or_answer(entry, inv, bodies);
    if (!closure) return;
    // A body that aborts on the event loop is answered like an aborted blocking task rather than
    // taking the process down.
    answer(*inv.responder, run_guarded(next_task_id(), closure));
}

// Takes the invocation by value because the work outlives this call. The entry can be held by
// reference since table rows live in static storage.
void start_future(const Entry& entry, Invocation inv, const Bodies& bodies, AsyncRuntime* rt) {
    // The future runs on one of the run time's own workers, so the run time outlives it.
    rt->spawn([&entry, inv = std::move(inv), bodies, rt]() mutable {
        // Decoding takes place here on the worker, so even an argument error of an Async command
        // is answered from that thread, not from the caller's.
        std::function<Answer()> closure = prepare_or_answer(entry, inv, bodies);
        if (!closure) return;
        // The copy has to be taken before the closure is moved into spawn_blocking. For the other
        // rows it stays empty, which switches the second run off.
        std::function<Answer()> rerun = entry.rerun_after_task_failure ? closure : std::function<Answer()>{};
        // The callback holds its own share of the responder, so the reply can still be delivered
        // after this future and its invocation are gone.
        rt->spawn_blocking(std::move(closure), [responder = inv.responder, rerun](JoinOutcome outcome) {
            // Only a TaskFailure leads to a second run; an Answer carrying an error is delivered
            // as it is. The second outcome is final, even if it is another failure.
            if (rerun && std::holds_alternative<TaskFailure>(outcome)) {
                // Diagnostics always answers a record: run it once more here, on the worker thread.
                outcome = run_guarded(next_task_id(), rerun);
            }
            answer(*responder, std::move(outcome));
        });
    });
}

}  // namespace

// Copies the name and kind of each row in table order, once. The names are views of string
// literals, so the copies do not depend on the rows.
const std::vector<CommandInfo>& command_catalogue() {
    static const std::vector<CommandInfo> infos = [] {
        std::vector<CommandInfo> v;
        for (const auto& e : entries()) v.push_back(e.info);
        return v;
    }();
    return infos;
}

std::string command_not_found_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

namespace {

// `runtime` is asked for only when an asynchronous command arrives, so the run time and its threads
// are made on first use.
bool dispatch(Invocation invocation, const std::shared_ptr<CommandBodies>& bodies,
              const std::function<AsyncRuntime*()>& runtime) {
    // The lookup comes before anything is moved or answered, so on false the responder is
    // untouched and the caller can still report the unknown name.
    const Entry* entry = find_entry(invocation.name);
    if (!entry) return false;
    if (entry->info.kind == CommandKind::Sync)
        run_sync(*entry, invocation, bodies);
    else
        start_future(*entry, std::move(invocation), bodies, runtime());
    // True means the command was taken on, not that it has finished: an Async answer may arrive
    // after this returns.
    return true;
}

InvokeHandler handler_for(std::shared_ptr<CommandBodies> bodies, std::function<AsyncRuntime*()> runtime) {
    return [bodies = std::move(bodies), runtime = std::move(runtime)](Invocation invocation) {
        // Responder and name are copied first because the invocation is moved into dispatch, yet
        // both are needed afterwards if the name is unknown.
        auto responder = invocation.responder;
        const std::string name = invocation.name;
        if (!dispatch(std::move(invocation), bodies, runtime)) responder->err(command_not_found_text(name));
    };
}

}  // namespace

bool invoke_dispatcher(Invocation invocation, const std::shared_ptr<CommandBodies>& bodies,
                       const std::shared_ptr<AsyncRuntime>& runtime) {
    // Capturing by reference is enough because dispatch calls this lambda before returning.
    // Futures then hold only a plain pointer, so the caller must keep the run time alive until
    // they finish.
    return dispatch(std::move(invocation), bodies, [&runtime] { return runtime.get(); });
}

InvokeHandler make_invoke_dispatcher(std::shared_ptr<CommandBodies> bodies, std::shared_ptr<AsyncRuntime> runtime) {
    // The handler owns a share of the run time, which therefore lasts at least as long as the
    // handler or a copy of it.
    return handler_for(std::move(bodies), [runtime = std::move(runtime)] { return runtime.get(); });
}

InvokeHandler make_invoke_dispatcher() {
    // The shared run time is never destroyed, so a plain pointer to it stays valid.
    return handler_for(make_host_bodies(), [] { return AsyncRuntime::shared().get(); });
}

}  // namespace qv::commands
