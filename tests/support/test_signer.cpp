/*
 * Turns a signature into what the updater reads: base64 in a ZIP archive's comment, or a last line
 * of a statement.
 */
#include "support/test_signer.hpp"

#include "base/base64.hpp"
#include "signature/update_signature.hpp"
#include "zip/zip_reader.hpp"

namespace kolbrin::test_support {

std::string TestSigner::signed_archive(std::string archive, std::string_view version_text) const {
    return signed_for(std::move(archive), signature::full_archive_subject(version_text));
}

std::string TestSigner::signed_for(std::string archive, std::string subject) const {
    const auto m = signature::signed_message_for(std::move(subject), {archive.data(), archive.size()});
    const auto signature = sign({m.prefix, m.archive_part});
    const std::string comment =
        std::string(signature::signature_comment_prefix) + base::base64_encode(signature);
    // The archive is moved only now, since the signed message was built from a pointer into its
    // buffer.
    return zip::with_comment(std::move(archive), comment);
}

// The subject is signed but not written out; `text` must bring its own final newline, as none is
// added before "signature ".
std::string TestSigner::signed_statement(const std::string& text, std::string_view subject) const {
    return text + "signature " + base::base64_encode(sign({subject, text})) + "\n";
}

} // namespace kolbrin::test_support
