// A test suite whose process is a console with TLS: the test CA is made once for the suite and the
// process's SSL context set up as a whitelisted console's (UseConsoleTLS); both go when the suite
// ends.
#pragma once

#include "TestCA.h"
#include "TestConsole.h"

#include "crypto/SSL.h"

#include <gtest/gtest.h>

#include <memory>

class CTLSConsoleTest : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        s_ca = CTestCA::Create();
        ASSERT_NE(s_ca, nullptr);
        ASSERT_TRUE(UseConsoleTLS(*s_ca));
    }
    static void TearDownTestSuite()
    {
        SSLCore().Uninitialise();
        s_ca.reset();
    }

    static inline std::unique_ptr<CTestCA> s_ca;
};
