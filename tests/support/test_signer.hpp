// A throw-away P-256 key for tests, made when the test starts (test_signer_posix.cpp with
// OpenSSL, test_signer_win32.cpp with CNG).
#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "signature/ecdsa.hpp"
#include "signature/update_signature.hpp"

namespace kolbrin::test_support {

class TestSigner {
public:
    TestSigner();
    ~TestSigner();
    TestSigner(const TestSigner&) = delete;
    TestSigner& operator=(const TestSigner&) = delete;

    signature::PublicKey public_key() const;
    signature::Signature sign(std::initializer_list<std::string_view> parts) const;

    // The archive signed for `version_text`, its comment replaced by the signature.
    std::string signed_archive(std::string archive, std::string_view version_text) const;
    // The archive signed for any subject (a delta's, say).
    std::string signed_for(std::string archive, std::string subject) const;
    // A release statement's text before its signature line, with the signature line after it:
    // signed under the statement's own subject, or, to show it does not pass, under another.
    std::string signed_statement(const std::string& text,
                                 std::string_view subject = signature::statement_message_prefix) const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kolbrin::test_support
