// Typed reading of bridge answers against a DOM parse of the same bytes.
// Prints MB/s and microseconds per document for both; run: records_bench [seconds-per-case]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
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

template <class F>
Figures measure(const std::string& doc, double seconds, F&& once) {
    using clock = std::chrono::steady_clock;
    std::size_t runs = 0;
    const auto start = clock::now();
    auto now = start;
    do {
        for (int k = 0; k < 8; ++k) once();
        runs += 8;
        now = clock::now();
    } while (std::chrono::duration<double>(now - start).count() < seconds);
    const double elapsed = std::chrono::duration<double>(now - start).count();
    return {elapsed / static_cast<double>(runs) * 1e6,
            static_cast<double>(doc.size()) * static_cast<double>(runs) / elapsed / 1e6};
}

bool run_case(const char* name, const std::string& doc, double seconds) {
    std::size_t sink = 0;
    const Figures ours = measure(doc, seconds, [&] {
        auto r = qv::read_json_document<BridgeAnswer>(doc);
        if (!r) std::abort();
        sink += r->workspaces ? r->workspaces->size() : 1;
    });
    const Figures dom = measure(doc, seconds, [&] {
        auto j = nlohmann::json::parse(doc);
        sink += j.size();
    });
    const double ratio = ours.mb_per_s / dom.mb_per_s;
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
