// kov-oracle-credential: makes the registry forms of the database logon credentials.
//
//   kov-oracle-credential KEYFILE            reads a user name or password on standard
//                                            input, prints its stored form ("$...$") for
//                                            OracleUser or OraclePswrd
//   kov-oracle-credential --tpzid ID KEYFILE reads the configured OraclePswrd on standard
//                                            input, prints the logon password the
//                                            transport derives from it with TPZID = ID
//                                            (for setting up the database account)
//
// KEYFILE holds 64 hex digits and is readable by its owner only, e.g.
//   (umask 077; openssl rand -hex 32 > /etc/mvr/kov_oracle.key)
// and is named in the connection's section by CredentialKeyFile.
#include "transports/db/credential.h"

#include <iostream>
#include <string>

int main(int argc, char** argv) {
    using namespace mvr4::server::orcl;
    std::string tpzid;
    std::string path;
    if (argc == 2) {
        path = argv[1];
    } else if (argc == 4 && std::string(argv[1]) == "--tpzid") {
        tpzid = argv[2];
        path = argv[3];
    } else {
        std::cerr << "Usage: kov-oracle-credential [--tpzid ID] KEYFILE < secret\n";
        return 2;
    }
    CredentialKey key;
    std::string why;
    if (!key.Load(path, why)) {
        std::cerr << "kov-oracle-credential: " << why << "\n";
        return 1;
    }
    std::string secret;
    std::getline(std::cin, secret);
    if (secret.empty() || secret.size() > kMaxCredential) {
        std::cerr << "kov-oracle-credential: the secret must be 1 to 63 characters\n";
        return 1;
    }
    std::cout << (tpzid.empty() ? SealCredential(secret, key) : DerivePassword(secret, tpzid, key))
              << "\n";
    return 0;
}
