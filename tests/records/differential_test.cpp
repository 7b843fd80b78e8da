// Accept/reject agreement with an independent JSON parser over the seed corpus and systematic
// mutations of it (every prefix, every single-byte replacement and deletion).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "adapter/records/json_reader.hpp"

namespace {

std::vector<std::string> corpus() {
    std::vector<std::string> docs;
    for (const auto& entry : std::filesystem::directory_iterator(QV_RECORDS_CORPUS_DIR)) {
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        docs.push_back(s.str());
    }
    return docs;
}

// The other parser refuses a number beyond the double range ("1e400"); ours checks the form of
// numbers it only skips and refuses such a number only where a record field reads it.
bool float_overflow_only(const std::string& doc) {
    try {
        const auto parsed = nlohmann::json::parse(doc);
        (void)parsed;
    } catch (const nlohmann::json::out_of_range& e) {
        return e.id == 406;
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

void expect_agreement(const std::string& doc, int& checked) {
    ++checked;
    qv::ReadError err;
    const bool ours = qv::json_well_formed(doc, &err);
    const bool theirs = nlohmann::json::accept(doc);
    if (ours && !theirs && float_overflow_only(doc)) return;
    EXPECT_EQ(ours, theirs) << "document: " << doc << (ours ? "" : "\nour error: " + err.text());
}

TEST(RecordsDifferential, HandPickedDocuments) {
    const std::vector<std::string> docs = {
        "", " ", "null", "true", "false", "0", "-0", "-0.0", "1e5", "1E+5", "1e-5", "123456789012345678901234567890",
        "01", "-", "+1", ".5", "1.", "1e", "0x10", "[1,]", "{\"a\":1,}", "[1 2]", "{\"a\" 1}", "{1:1}", "\"\\u00e9\"",
        "\"\\uD83D\\uDE00\"", "\"\\uD800\"", "\"\\uDC00\"", "\"\\uD800\\u0041\"", "\"\\x\"", "\"a\tb\"", "\"\xC3\xA9\"",
        "\"\xC3\"", "\"\xED\xA0\x80\"", "\"\xF4\x90\x80\x80\"", "[] ", "[] []", "tru", "nulll", "{\"a\":[{}]}",
        std::string(100000, '[') + std::string(100000, ']'), std::string(100000, '['),
    };
    int checked = 0;
    for (const auto& d : docs) expect_agreement(d, checked);
}

TEST(RecordsDifferential, CorpusAndItsMutations) {
    static const char kBytes[] = {'"', '{', '}', '[', ']', ',', ':', '\\', '0', '1', 'a', 'e', '.', '-', ' ', '\x01', '\xff', 'n'};
    int checked = 0;
    for (const std::string& doc : corpus()) {
        expect_agreement(doc, checked);
        for (std::size_t i = 0; i < doc.size(); ++i) {
            expect_agreement(doc.substr(0, i), checked);
            std::string cut = doc;
            cut.erase(i, 1);
            expect_agreement(cut, checked);
            for (char b : kBytes) {
                if (doc[i] == b) continue;
                std::string m = doc;
                m[i] = b;
                expect_agreement(m, checked);
            }
            if (HasFailure()) return;  // one mismatch is enough to read
        }
    }
    EXPECT_GT(checked, 1000);
}

}  // namespace
