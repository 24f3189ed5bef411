// What holds for the index stores themselves: where --db points, and how an index that a newer
// release of the service upgraded is met.
#include "IndexFileEdit.h"
#include "StoreFixture.h"

#include "support/CliRunner.h"

#include <gtest/gtest.h>

namespace tarvik {
namespace {

test::CliResult indexd(const std::string& database, std::vector<std::string> args) {
    args.insert(args.begin(), {"--db", database});
    return test::RunProgram(test::BuiltProgram("src/tarvik-indexd"), args);
}

using IndexStores = test::OnEveryStore;
TARVIK_ON_EVERY_STORE(IndexStores);

TEST_P(IndexStores, AnIndexANewerReleaseUpgradedIsRefusedWithWhatToDo) {
    test::IndexServer server(onStore());
    server.addUser("alice", "pw");
    server.stop();
    if (GetParam() == test::StoreKind::Sqlite)
        changeIndexFile(server.databaseFile(), "UPDATE schema_version SET version = 99");
    else
        server.postgres()->execute("UPDATE schema_version SET version = 99");
    for (const auto& command : std::vector<std::vector<std::string>>{{"add-user", "bob", "pw"},
                                                                     {"serve", "--listen", "127.0.0.1:0"}}) {
        auto refused = indexd(server.location(), command);
        EXPECT_EQ(refused.exitCode, 1) << command[0];
        EXPECT_NE(refused.err.find("layout version 99, newer than this tarvik-indexd knows"),
                  std::string::npos)
            << refused.err;
    }
}

TEST(IndexStoreAddress, APasswordInThePostgresAddressIsRefusedBeforeAnyConnection) {
    for (const std::string address : {"postgresql://alice:secret@127.0.0.1:1/index",
                                      "host=127.0.0.1 port=1 dbname=index password=secret"}) {
        auto refused = indexd(address, {"add-user", "bob", "pw"});
        EXPECT_EQ(refused.exitCode, 2) << address;
        EXPECT_NE(refused.err.find("password file"), std::string::npos) << refused.err;
        EXPECT_EQ(refused.err.find("secret"), std::string::npos) << refused.err;
    }
    // Without a password the address is taken for PostgreSQL (and fails to connect), not a file.
    auto unreachable =
        indexd("host=127.0.0.1 port=1 dbname=index connect_timeout=2", {"add-user", "bob", "pw"});
    EXPECT_EQ(unreachable.exitCode, 1);
    EXPECT_NE(unreachable.err.find("cannot connect to the index database"), std::string::npos)
        << unreachable.err;
}

} // namespace
} // namespace tarvik
