// Typed reading of bridge answers against a DOM parse of the same bytes.
// Prints MB/s and microseconds per document for both (medians of alternating rounds); run:
// records_bench [seconds-per-case]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/records/records.hpp"

namespace {

// The parts of a workspace bridge answer that a silo listing reads.
struct BridgeAnswer {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<qv::Silo> workspace;
    std::optional<std::vector<qv::Silo>> workspaces;
};

}  // namespace

template <>
struct qv::JsonCodec<BridgeAnswer> {
    static bool read(JsonReader& r, BridgeAnswer& v);
    static void write(JsonWriter& w, const BridgeAnswer& v);
};

namespace {

const qv::FieldDef<BridgeAnswer> kAnswerFields[] = {
    qv::field<&BridgeAnswer::ok>("ok", qv::FieldUse::Required),
    qv::field<&BridgeAnswer::error>("error"),
    qv::field<&BridgeAnswer::workspace>("workspace"),
    qv::field<&BridgeAnswer::workspaces>("workspaces"),
};
const qv::RecordDef<BridgeAnswer> kAnswer{"struct WireResponse", "struct WireResponse with 8 elements", kAnswerFields};

}  // namespace

bool qv::JsonCodec<BridgeAnswer>::read(JsonReader& r, BridgeAnswer& v) { return read_record(r, v, kAnswer); }
void qv::JsonCodec<BridgeAnswer>::write(JsonWriter& w, const BridgeAnswer& v) { write_record(w, v, kAnswer); }

namespace {

qv::Silo sample_silo(int i) {
    qv::Silo s;
    s.id = "silo-" + std::to_string(i);
    s.status = i % 3 ? "running" : "stopped";
    s.egress_policy = "deny";
    s.image_id = "agent-pi";
    s.variables = {{"MODE", "fast"}};
    s.secret_names = {"API_KEY"};
    s.profile_dir = "/s/" + s.id + "/p";
    s.config_dir = "/s/" + s.id + "/c";
    s.work_dir = "/s/" + s.id + "/w";
    s.viewer_port = static_cast<std::uint16_t>(6080 + i % 19);
    s.terminal_port = static_cast<std::uint16_t>(6113 + i % 19);
    s.container = "qv-" + s.id;
    s.created_at = "2026-01-01T00:00:00Z";
    s.updated_at = "2026-01-02T00:00:00Z";
    s.agent_status = "idle";  // about 410 bytes per silo as written, so some 410 KB for 1,000
    s.agent_status_at = 1767225600 + i;
    return s;
}

struct Figures {
    double us_per_doc;
    double mb_per_s;
};

// Microseconds per document of `runs` calls of `once`.
template <class F>
double time_runs(int runs, F&& once) {
    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    for (int k = 0; k < runs; ++k) once();
    return std::chrono::duration<double, std::micro>(clock::now() - start).count() / runs;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Both readers in alternating rounds of about 20 ms each, so that both see the same machine (other
// work on it comes and goes); each figure is the median over the rounds.
template <class A, class B>
std::pair<Figures, Figures> measure_pair(const std::string& doc, double seconds, A&& a, B&& b) {
    const double probe = std::max(time_runs(1, a), time_runs(1, b));
    const int runs = std::max(1, static_cast<int>(20000.0 / std::max(probe, 1.0)));
    std::vector<double> ta, tb;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    do {
        ta.push_back(time_runs(runs, a));
        tb.push_back(time_runs(runs, b));
    } while (std::chrono::steady_clock::now() < until || ta.size() < 5);
    auto figures = [&](double us) { return Figures{us, static_cast<double>(doc.size()) / us}; };
    return {figures(median(ta)), figures(median(tb))};
}

bool run_case(const char* name, const std::string& doc, double seconds) {
    std::size_t sink = 0;
    const auto [ours, dom] = measure_pair(
        doc, seconds,
        [&] {
            auto r = qv::read_json_document<BridgeAnswer>(doc);
            if (!r) std::abort();
            sink += r->workspaces ? r->workspaces->size() : 1;
        },
        [&] {
            auto j = nlohmann::json::parse(doc);
            sink += j.size();
        });
    const double ratio = dom.us_per_doc / ours.us_per_doc;
    std::printf("%-22s %9zu bytes | typed reader %8.1f us/doc %8.1f MB/s | DOM parse %8.1f us/doc %8.1f MB/s | %.2fx%s\n",
                name, doc.size(), ours.us_per_doc, ours.mb_per_s, dom.us_per_doc, dom.mb_per_s, ratio,
                ratio >= 2.0 ? "" : "  (below the 2x goal)");
    return sink != 0;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;

    BridgeAnswer many;
    many.ok = true;
    many.workspaces.emplace();
    for (int i = 0; i < 1000; ++i) many.workspaces->push_back(sample_silo(i));
    BridgeAnswer one;
    one.ok = true;
    one.workspace = sample_silo(7);

    const std::string many_doc = qv::to_json(many);
    const std::string one_doc = qv::to_json(one);
    std::printf("records_bench: %.1f s per case\n", seconds);
    run_case("1000-silo answer", many_doc, seconds);
    run_case("single-silo answer", one_doc, seconds);
    return 0;
}
