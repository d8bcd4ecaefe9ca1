@0xe36f17aa963009eb;
# The tests' own remote interface.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mvr::rpc::test::wire");

using Remote = import "/platform/rpc/remote.capnp";

interface Probe {
  twice @0 (value :Int32, outs :UInt8) -> (status :Remote.Status, doubled :Int32);
}
