// The handle through which connections reach the root authority, named
// without pulling the certificate code into every header.
#pragma once

#include <memory>

namespace vantrel::crypto {
class CertificateManager;
}  // namespace vantrel::crypto

namespace vantrel::core {

using SharedCertificateManager = std::shared_ptr<const crypto::CertificateManager>;

}  // namespace vantrel::core
