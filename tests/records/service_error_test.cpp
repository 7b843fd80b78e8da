/*
 * Pins the wording of ServiceError. One table runs the factories through service_error_text, the
 * readable sentence, and service_error_debug, the kind with its quoted payload. The other tests
 * take payloads the table leaves out: empty ones, ones with braces or line ends, and the text of
 * one error used as the payload of another.
 */
#include "adapter/records/service_error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qv {
namespace {

// One row: an error and the two texts expected for it. The row's place in the table counts too.
struct TextCase {
    ServiceError err;
    std::string text;
    std::string debug;
};

TEST(ServiceError, EveryKindHasItsTemplateAndDiagnosticForm) {
    const std::vector<TextCase> cases = {
        {ServiceError::invalid_input("bad"), "invalid input: bad", R"(InvalidInput("bad"))"},
        {ServiceError::unsupported_operation("tunnel"), "operation tunnel is not supported by the current backend",
         R"(UnsupportedOperation("tunnel"))"},
        {ServiceError::stop_succeeded_start_failed("x"), "silo was stopped, but start failed: x",
         R"(StopSucceededStartFailed("x"))"},
        {ServiceError::service_unavailable("down"), "service unavailable: down", R"(ServiceUnavailable("down"))"},
        {ServiceError::service_rejected("no"), "service rejected request: no", R"(ServiceRejected("no"))"},
        {ServiceError::protocol("junk"), "invalid service response: junk", R"(Protocol("junk"))"},
        {ServiceError::no_viewer_port(), "silo has no manager-assigned viewer port", "NoViewerPort"},
        {ServiceError::no_terminal_port(), "silo has no manager-assigned terminal port", "NoTerminalPort"},
        {ServiceError::silo_not_running("alpha"), "silo alpha is not running", R"(SiloNotRunning("alpha"))"},
        {ServiceError::silo_not_found("alpha"), "silo alpha does not exist", R"(SiloNotFound("alpha"))"},
        {ServiceError::wsl_unavailable("gone"), "WSL is unavailable: gone", R"(WslUnavailable("gone"))"},
        {ServiceError::wsl_start_failed("t"), "could not start the WSL runtime: t", R"(WslStartFailed("t"))"},
        {ServiceError::token_store("disk"), "could not store the operator token: disk", R"(TokenStore("disk"))"},
        {ServiceError::operator_token_missing(), std::string(kOperatorTokenMissingText), "OperatorTokenMissing"},
        {ServiceError::operator_token_mismatch(), std::string(kOperatorTokenMismatchText), "OperatorTokenMismatch"},
        {ServiceError::setup("refused"), "runtime setup: refused", R"(Setup("refused"))"},
    };
    // Asserted before the loop, so a kind without a row stops the test. A new kind needs its row
    // at the place of its enumerator, since row i must have kind number i.
    ASSERT_EQ(cases.size(), static_cast<std::size_t>(kServiceErrorKindCount));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(static_cast<std::size_t>(c.err.kind()), i) << "kinds keep their declared order";
        EXPECT_EQ(service_error_text(c.err), c.text);
        EXPECT_EQ(service_error_debug(c.err), c.debug);
    }
}

TEST(ServiceError, PayloadIsCopiedUnchanged) {
    EXPECT_EQ(service_error_text(ServiceError::invalid_input("")), "invalid input: ");
    // The empty payload leaves the template's own blanks, hence two spaces in a row.
    EXPECT_EQ(service_error_text(ServiceError::silo_not_found("")), "silo  does not exist");
    // Braces and line ends in a payload come through as they are; it is not read as a template a
    // second time.
    EXPECT_EQ(service_error_text(ServiceError::protocol("a {} b\nc")), "invalid service response: a {} b\nc");
    EXPECT_EQ(service_error_text(ServiceError::silo_not_found("no paired runtime with id ab12")),
              "silo no paired runtime with id ab12 does not exist");
    // The diagnostic form differs here: the quote, the backslash and the line feed each come out
    // as two characters.
    EXPECT_EQ(service_error_debug(ServiceError::protocol("say \"hi\"\\\n")), R"(Protocol("say \"hi\"\\\n"))");
}

TEST(ServiceError, TemplatesNestForRestart) {
    const auto start = ServiceError::service_unavailable("workspace bridge write failed");
    // The inner error becomes text first, and that whole text, prefix included, is the payload of
    // the outer one.
    const auto restart = ServiceError::stop_succeeded_start_failed(service_error_text(start));
    EXPECT_EQ(service_error_text(restart),
              "silo was stopped, but start failed: service unavailable: workspace bridge write failed");
}

TEST(ServiceError, TokenTextsAreExactAndCarryTheirMarkers) {
    const std::string missing = service_error_text(ServiceError::operator_token_missing());
    const std::string mismatch = service_error_text(ServiceError::operator_token_mismatch());
    EXPECT_EQ(missing.size(), 140u);
    // rfind from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(missing.rfind("operator-token-missing: ", 0), 0u);
    EXPECT_EQ(mismatch.size(), 172u) << "170 characters, the em dash taking three bytes";
    EXPECT_EQ(mismatch.rfind("operator-token-mismatch: ", 0), 0u);
    // The dash is spelled as its UTF-8 bytes, so the test does not depend on the encoding of the
    // source.
    EXPECT_NE(mismatch.find("rotated \xE2\x80\x94 re-fetch"), std::string::npos);
    EXPECT_EQ(service_error_text(ServiceError::no_viewer_port()).size(), 40u);
    EXPECT_EQ(service_error_text(ServiceError::no_terminal_port()).size(), 42u);
}

}  // namespace
}  // namespace qv
