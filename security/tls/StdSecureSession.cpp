#include "security/tls/StdSecureSession.h"

#include <cstring>

CStdSecureSession::CStdSecureSession()
{
    md5_init(&m_md5Handshake);
    sha1_init(&m_sha1Handshake);
}

CStdSecureSession::~CStdSecureSession()
{
    // Key material does not outlive the session.
    explicit_bzero(m_masterSecret, sizeof(m_masterSecret));
    if (!m_preMasterSecret.empty())
        explicit_bzero(m_preMasterSecret.data(), m_preMasterSecret.size());
    if (!m_keyBlock.empty())
        explicit_bzero(m_keyBlock.data(), m_keyBlock.size());
}
