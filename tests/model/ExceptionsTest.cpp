/*
 * Exercises the model's exception types through their getters: what each constructor fills, what
 * the setters replace, and what is left after a throw caught by base reference. Two families are
 * kept apart: one is caught as BaseException, while QuillonRuntimeException passes that handler
 * and is caught as std::runtime_error.
 */
#include <gtest/gtest.h>

#include "model/Exceptions.h"

namespace quillon {
namespace {

TEST(BaseException, ConstructorsFillTheirFields) {
    struct Case {
        const char* name;
        BaseException e;
        Text code;
        Text message;
        int status;
        bool hasCause;
    };
    auto cause = std::make_exception_ptr(std::runtime_error("socket closed"));
    // An absent message is not an empty one: it reads back as nullopt. The Text wrappers pick the
    // (code, message) constructor.
    const std::vector<Case> cases = {
        {"(message)", BaseException("m1"), std::nullopt, "m1", 0, false},
        {"(message, status)", BaseException("m2", 421), std::nullopt, "m2", 421, false},
        {"(code, message)", BaseException(Text("E42"), Text("m3")), "E42", "m3", 0, false},
        {"(message, cause)", BaseException("m4", cause), std::nullopt, "m4", 0, true},
        {"absent message", BaseException(Text(std::nullopt)), std::nullopt, std::nullopt, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.e.getErrorCode(), c.code);
        EXPECT_EQ(c.e.getMessage(), c.message);
        EXPECT_EQ(c.e.getErrorStatus(), c.status);
        // what() must give a C string even without a message, so nullopt is compared as "".
        EXPECT_STREQ(c.e.what(), orEmpty(c.message).c_str());
        EXPECT_EQ(static_cast<bool>(c.e.getCause()), c.hasCause);
    }
}

TEST(BaseException, SettersReplaceFieldsAndWhatFollowsTheMessage) {
    BaseException e("first");
    e.setErrorCode("C1");
    e.setErrorStatus(500);
    e.setMessage("second");
    EXPECT_EQ(e.getErrorCode(), "C1");
    EXPECT_EQ(e.getErrorStatus(), 500);
    // A what() text fixed at construction would still read "first" here.
    EXPECT_STREQ(e.what(), "second");
}

TEST(CrawlAdapterException, KeepsMessageAndCause) {
    auto cause = std::make_exception_ptr(std::runtime_error("connection reset"));
    try {
        throw CrawlAdapterException("ClientProtocol Exception ", cause);
    } catch (const BaseException& e) {
        EXPECT_EQ(e.getMessage(), "ClientProtocol Exception ");
        // Rethrowing a null exception_ptr is undefined, so the test must stop here when the cause
        // is lost.
        ASSERT_TRUE(e.getCause());
        try {
            std::rethrow_exception(e.getCause());
        } catch (const std::runtime_error& inner) {
            EXPECT_STREQ(inner.what(), "connection reset");
        }
    }
}

TEST(UploadChunkFileException, StatusSetAfterConstructionIsReadThroughTheBase) {
    UploadChunkFileException raised(CHUNK_USER_LIMIT_MESSAGE);
    EXPECT_EQ(raised.getErrorStatus(), 0);
    raised.setErrorStatus(1011);
    try {
        // The throw copies the object, so 1011 must survive the copy and not be reset to 0.
        throw raised;
    } catch (const BaseException& e) {
        EXPECT_EQ(e.getErrorStatus(), 1011);
        EXPECT_EQ(e.getMessage(), "ChunkFile User Limit Exceed ");
    }
    EXPECT_STREQ(CHUNK_DISK_FULL_MESSAGE, "ChunkFile Disk Full  Exception ");
}

TEST(QuillonRuntimeException, IsNotCaughtAsBaseException) {
    bool caughtAsBase = false;
    bool caughtAsRuntime = false;
    try {
        // The BaseException handler is tried first; only an exception it doesn't match reaches the
        // outer one.
        try {
            throw QuillonRuntimeException("boom");
        } catch (const BaseException&) {
            caughtAsBase = true;
        }
    } catch (const std::runtime_error& e) {
        caughtAsRuntime = true;
        EXPECT_STREQ(e.what(), "boom");
    }
    EXPECT_FALSE(caughtAsBase);
    EXPECT_TRUE(caughtAsRuntime);
}

TEST(ExceptionFamily, DescendantsAreBaseExceptions) {
    // Returns false both for an exception outside the family, swallowed by the catch-all, and for
    // a thrower that returns normally.
    auto isBase = [](auto&& thrower) {
        try {
            thrower();
        } catch (const BaseException&) {
            return true;
        } catch (...) {
        }
        return false;
    };
    EXPECT_TRUE(isBase([] { throw DatabaseException("db"); }));
    EXPECT_TRUE(isBase([] { throw EndpointGeneralException("eg"); }));
    EXPECT_TRUE(isBase([] { throw CrawlAdapterException("ca"); }));
    EXPECT_TRUE(isBase([] { throw UploadChunkFileException("uc"); }));
}

}  // namespace
}  // namespace quillon
