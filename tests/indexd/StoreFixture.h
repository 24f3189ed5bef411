// Tests of the running service that hold for every index store: each runs once per store.
#pragma once

#include "support/IndexServer.h"
#include "support/TestStores.h"

#include <gtest/gtest.h>

namespace tarvik::test {

class OnEveryStore : public ::testing::TestWithParam<StoreKind> {
protected:
    void SetUp() override { TARVIK_NEED_STORE(GetParam()); }
    IndexServer::Options onStore(IndexServer::Options options = {}) const {
        options.store = GetParam();
        return options;
    }
};

} // namespace tarvik::test

#define TARVIK_ON_EVERY_STORE(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(Stores, suite, ::tarvik::test::kEveryStore, ::tarvik::test::StoreName)
