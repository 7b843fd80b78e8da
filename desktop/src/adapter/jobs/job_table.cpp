/*
 * Keeps an in-memory table of background jobs, runs each on a thread of its own and hands out
 * copies of their state. A spawn enters a record, then starts a thread that marks it running,
 * calls the body and stores the end state through finish. The body gets a JobContext with the
 * table, its job id and the cancel flag. One mutex guards the records; the thread starter and the
 * body run outside it, so both may call back into the table. Old finished records are dropped
 * while spawning or listing, not by a timer.
 */
#include "adapter/jobs/job_table.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "adapter/records/json_writer.hpp"
#include "platform/system/clock.hpp"
#include "platform/system/thread.hpp"

namespace qv::jobs {

std::string_view job_kind_name(JobKind kind) {
    switch (kind) {
        case JobKind::RuntimeStart: return "runtimeStart";
        case JobKind::SiloCreate: return "siloCreate";
        case JobKind::SiloStart: return "siloStart";
        case JobKind::SiloStop: return "siloStop";
        case JobKind::SiloRestart: return "siloRestart";
        case JobKind::SiloRecover: return "siloRecover";
        case JobKind::SiloDestroy: return "siloDestroy";
        case JobKind::ImageDownload: return "imageDownload";
        case JobKind::SetupUninstall: return "setupUninstall";
    }
    // Reached only by a value outside the enumerators. With no default label above, a compiler
    // that warns about unhandled enum values can point out a new kind that has no name yet.
    return "unknown";
}

std::string_view job_state_name(JobState state) {
    switch (state) {
        case JobState::Queued: return "queued";
        case JobState::Running: return "running";
        case JobState::Succeeded: return "succeeded";
        case JobState::Failed: return "failed";
        case JobState::Cancelled: return "cancelled";
    }
    return "unknown";
}

namespace {

EpochNanos system_now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A clock set before 1970 gives a negative count, which becomes 0 here instead of a huge
    // unsigned time.
    return ns < 0 ? 0 : static_cast<EpochNanos>(ns);
}

}  // namespace

// The division drops the fraction: 1,999,999,999 ns is shown as second 1.
std::string format_utc_seconds(EpochNanos nanos) { return platform::utc_text(nanos / 1'000'000'000ULL); }

// The values are matched to the members by position, and several neighbours are texts, so a
// swapped pair would still compile. The finish time, sequence and cancel flag stay behind in the
// record.
JobSnapshot JobSnapshot::from_record(const JobRecord& r) {
    return JobSnapshot{r.id,       std::string(job_kind_name(r.kind)), r.subject, std::string(job_state_name(r.state)),
                       r.stage,    r.progress,                         r.error,   r.summary,
                       format_utc_seconds(r.started_at), r.key, r.runtime};
}

std::string JobSnapshot::to_json() const {
    std::string out;
    JsonWriter w(out);
    // An unset value leaves its key out altogether; no null is written.
    auto opt = [&w](std::string_view key, const std::optional<std::string>& v) {
        if (v) {
            w.key(key);
            w.string(*v);
        }
    };
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("kind");
    w.string(kind);
    opt("subject", subject);
    w.key("state");
    w.string(state);
    opt("stage", stage);
    if (progress) {
        w.key("progress");
        w.uinteger(*progress);
    }
    opt("error", error);
    opt("summary", summary);
    w.key("startedAt");
    w.string(started_at);
    w.key("key");
    w.string(key);
    if (!runtime.empty()) {
        w.key("runtime");
        w.string(runtime);
    }
    w.end_object();
    return out;
}

// A returned text means that the thread did not start, and spawn then takes the job back; nullopt
// means that it did.
ThreadStarter default_thread_starter() {
    return [](const std::string& name, std::function<void()> run) -> std::optional<std::string> {
        return platform::start_detached(name, std::move(run));
    };
}

JobTable::JobTable() : JobTable(system_now, default_thread_starter()) {}

// The clock is called from job threads as well as callers' threads, and by prune_locked with the
// mutex held, so a supplied one must bear concurrent calls and must not call into the table.
JobTable::JobTable(WallClock clock, ThreadStarter starter)
    : clock_(std::move(clock)), starter_(std::move(starter)) {}

// Compares the key alone, whatever the runtime, whereas deduplication in spawn compares both. Of
// several active matches the first in the map's order is returned.
std::optional<std::string> JobTable::active_job_id(std::string_view key) const {
    std::lock_guard lock(mutex_);
    for (const auto& [id, rec] : records_) {
        if (rec.key == key && is_active(rec.state)) return id;
    }
    return std::nullopt;
}

void JobTable::set_stage(std::string_view id, std::string stage, std::optional<std::uint8_t> progress) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::string(id));
    // A stage that arrives after the job has ended is dropped, so it cannot alter a finished
    // record.
    if (it == records_.end() || !is_active(it->second.state)) return;
    it->second.stage = std::move(stage);
    // No progress means "unchanged": after 40, a new stage without a number still shows 40.
    if (progress) it->second.progress = progress;
}

void JobTable::mark_running(std::string_view id) {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::string(id));
    if (it != records_.end()) it->second.state = JobState::Running;
}

// Stage and progress are left as last set, so a failed job still shows how far it came. The finish
// time stored here is what prune_locked measures the age from.
void JobTable::finish(std::string_view id, JobState state, std::optional<std::string> summary,
                      std::optional<std::string> error) {
    const EpochNanos now = clock_();
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::string(id));
    if (it == records_.end()) return;
    it->second.state = state;
    it->second.summary = std::move(summary);
    it->second.error = std::move(error);
    it->second.finished_at = now;
}

// The caller holds mutex_. Records go first by age, then by count; active ones survive both
// passes, so the table can stay above kMaxRecords while many jobs are active.
void JobTable::prune_locked() {
    const EpochNanos now = clock_();
    const EpochNanos retention = static_cast<EpochNanos>(std::chrono::nanoseconds(kRetention).count());
    for (auto it = records_.begin(); it != records_.end();) {
        const JobRecord& r = it->second;
        const EpochNanos since = r.finished_at.value_or(r.started_at);
        // If the clock was set back, a time can lie ahead of now; the age is then 0, as the
        // unsigned subtraction would wrap and make the record look ancient.
        const EpochNanos age = since > now ? 0 : now - since;
        if (!is_active(r.state) && age > retention) {
            it = records_.erase(it);
        } else {
            ++it;
        }
    }
    if (records_.size() <= kMaxRecords) return;
    std::vector<std::pair<EpochNanos, std::string>> finished;
    for (const auto& [id, r] : records_) {
        if (!is_active(r.state)) finished.emplace_back(r.started_at, id);
    }
    // Earliest start goes first, whatever the order of finishing. With kMaxRecords + 3 records of
    // which 5 are finished, the 3 that started earliest are erased; with only 2 finished, both go
    // and the table stays one over.
    std::stable_sort(finished.begin(), finished.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& entry : finished) {
        if (records_.size() <= kMaxRecords) break;
        records_.erase(entry.second);
    }
}

std::vector<JobSnapshot> JobTable::list_jobs() {
    std::vector<std::pair<std::pair<EpochNanos, std::uint64_t>, JobSnapshot>> sorted;
    {
        // The lock covers pruning and copying only; sorting works on the copies.
        std::lock_guard lock(mutex_);
        prune_locked();
        sorted.reserve(records_.size());
        for (const auto& entry : records_) {
            const JobRecord& r = entry.second;
            // The sequence settles equal start times: in the descending sort (100, 7) comes before
            // (100, 6), so the later spawn is still listed first.
            sorted.emplace_back(std::pair{r.started_at, r.sequence}, JobSnapshot::from_record(r));
        }
    }
    // Whole-second texts would leave jobs of one second in the map's order; the console reads the
    // list's order to tell a job from its later retry.
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<JobSnapshot> out;
    out.reserve(sorted.size());
    for (auto& entry : sorted) out.push_back(std::move(entry.second));
    return out;
}

// Returns a copy that later changes to the job do not reach, except that its cancel pointer shares
// the flag held by the job's context.
std::optional<JobRecord> JobTable::record(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = records_.find(std::string(id));
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

// Counts finished records too, including those past retention that no prune has yet removed.
std::size_t JobTable::size() const {
    std::lock_guard lock(mutex_);
    return records_.size();
}

std::shared_ptr<JobTable> job_table() {
    // Never destroyed: detached job threads may still ask for the table while the process exits.
    static const auto* table = new std::shared_ptr<JobTable>(std::make_shared<JobTable>());
    return *table;
}

struct SpawnAccess {
    // On success the text is a job id, either the new job's or that of the active job it
    // duplicates, in which case the body is not run. On failure it is the reason.
    static SpawnResult spawn(const std::shared_ptr<JobTable>& table, std::string key, std::string runtime, JobKind kind,
                             std::optional<std::string> subject, bool deduplicate, JobBody body) {
        // Taken before the duplicate check, so a deduplicated spawn uses up a number and ids can
        // have gaps.
        const std::uint64_t n = table->next_id_.fetch_add(1) + 1;
        std::string id = "job-" + std::to_string(n);
        JobRecord rec;
        rec.id = id;
        rec.sequence = n;
        rec.kind = kind;
        rec.key = std::move(key);
        rec.runtime = std::move(runtime);
        rec.subject = std::move(subject);
        rec.started_at = table->clock_();
        {
            // Check and insert share one lock; otherwise two spawns of the same key and runtime
            // could both find no active job and both start.
            std::lock_guard lock(table->mutex_);
            if (deduplicate) {
                for (const auto& [other_id, other] : table->records_) {
                    if (other.key == rec.key && other.runtime == rec.runtime && is_active(other.state)) {
                        return {true, other_id};
                    }
                }
            }
            // Pruning before the insert means that the new record is not counted, so the table may
            // hold kMaxRecords + 1 until the next prune.
            table->prune_locked();
            table->records_.emplace(id, std::move(rec));
        }
        std::shared_ptr<std::atomic<bool>> cancel;
        {
            std::lock_guard lock(table->mutex_);
            auto it = table->records_.find(id);
            if (it == table->records_.end()) return {false, "the job vanished before start"};
            // rec was moved into the map, so the flag is fetched from the stored record; context
            // and record then share it.
            cancel = it->second.cancel;
        }
        // The context owns a share of the table, which keeps the table alive for as long as the
        // job runs.
        auto context = std::make_shared<JobContext>(JobContext{table, id, std::move(cancel)});
        auto shared_body = std::make_shared<JobBody>(std::move(body));
        auto frame = [context, shared_body]() mutable {
            // Valid only while context holds the table, so t must not be used after the reset at
            // the end of the frame.
            JobTable& t = *context->table;
            t.mark_running(context->job_id);
            try {
                JobResult result = (*shared_body)(*context);
                // The body's result alone decides the end state. A job counts as cancelled only if
                // it fails with exactly the text "cancelled"; one that returns ok after its flag
                // was set ends as Succeeded.
                if (result.ok) {
                    t.finish(context->job_id, JobState::Succeeded, std::move(result.text), std::nullopt);
                } else if (result.text == "cancelled") {
                    t.finish(context->job_id, JobState::Cancelled, std::nullopt, std::string("cancelled"));
                } else {
                    t.finish(context->job_id, JobState::Failed, std::nullopt, std::move(result.text));
                }
            } catch (...) {
                // Without this the record would stay running: pruning would never remove it, and
                // each deduplicated spawn of its key and runtime would get this dead job's id.
                t.finish(context->job_id, JobState::Failed, std::nullopt, std::string("the job task panicked"));
            }
            // The body and its payload go with the thread, before the table handle.
            shared_body.reset();
            context.reset();
        };
        // Called without the lock, since the frame's first step, mark_running, takes it. A record
        // whose thread never started is erased, or it would stand as an active job forever.
        if (auto failure = table->starter_("quarnvale-job-" + id, std::move(frame))) {
            std::lock_guard lock(table->mutex_);
            table->records_.erase(id);
            return {false, "the job thread could not be started: " + *failure};
        }
        return {true, id};
    }
};

// The runtime is left empty, so such a job is deduplicated only against others with no runtime,
// and its JSON has no "runtime" key.
SpawnResult spawn_job(const std::shared_ptr<JobTable>& table, std::string key, JobKind kind,
                      std::optional<std::string> subject, bool deduplicate, JobBody body) {
    return SpawnAccess::spawn(table, std::move(key), {}, kind, std::move(subject), deduplicate, std::move(body));
}

SpawnResult spawn_job(const std::shared_ptr<JobTable>& table, std::string key, std::string runtime, JobKind kind,
                      std::optional<std::string> subject, bool deduplicate, JobBody body) {
    return SpawnAccess::spawn(table, std::move(key), std::move(runtime), kind, std::move(subject), deduplicate,
                              std::move(body));
}

}  // namespace qv::jobs
