@0xee5f2185280b32bf;
# The gateway's client interfaces as they cross between processes, built from the
# remote-object layer's texts, arrays, variants and statuses.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mvr4::server::remote::wire");

using Remote = import "/platform/rpc/remote.capnp";
using Bstr = Remote.Bstr;
using Status = Remote.Status;
using SafeArray = Remote.SafeArray;
using Variant = Remote.Variant;

interface Report {
  newCTCIMessage @0 (connection :Int32, message :Bstr, msgId :UInt32,
                     tmCreate :UInt64, tmTrnsmt :UInt64) -> (status :Status);
  newKOVMessage @1 (message :Bstr) -> (status :Status);
}

interface Monitor {
  newCCMMessage @0 (connection :Int32, message :Bstr, send :Int32, time :UInt64)
      -> (status :Status);
  newDataMessage @1 (connection :Int32, message :Bstr, msgId :UInt32, send :Int16,
                     tmCreate :UInt64, tmTrnsmt :UInt64) -> (status :Status);
  newUser @2 (machine :Bstr, state :Int32) -> (status :Status);
  newKOVError @3 (error :Bstr, hr :Int32) -> (status :Status);
}

# A callback object handed over as an IUnknown: the interfaces it answers for.
struct Sink {
  union {
    null @0 :Void;
    object :group {
      report @1 :Report;    # null when the object has no IReport
      monitor @2 :Monitor;  # null when the object has no IMonitor
    }
  }
}

# Methods with [out] arguments carry `outs`: bit i set when the caller gave the
# i-th out pointer, so the callee sees a missing one as the caller made it.
interface BrokerKOV {
  newMessage @0 (connection :Int16, orderMsg :Bstr, createTime :UInt64, outs :UInt8)
      -> (status :Status, msgId :UInt32, refNum :UInt32, trnsmtTime :UInt64);
  register @1 (realUsr :Bstr, realDmn :Bstr, machine :Bstr, report :Sink, outs :UInt8)
      -> (status :Status, userId :Int16);
  unregister @2 () -> (status :Status);
  isConnectionOK @3 (connection :Int16) -> (status :Status);
  getLostMessages @4 (connection :Int16, msgId :UInt32, numMsgs :Int32, outs :UInt8)
      -> (status :Status, msgs :SafeArray, msgIds :SafeArray, tmCreate :SafeArray,
          tmTrnsmt :SafeArray);
  sendLostMessages @5 (connection :Int16, msgId :UInt32) -> (status :Status);
}

interface Admin {
  connect @0 (connection :Int16, timeout :Int32, outs :UInt8)
      -> (status :Status, rejectedText :Bstr);
  setMonitorLevel @1 (connection :Int16, level :Int32) -> (status :Status);
  newCommand @2 (command :Bstr, outs :UInt8) -> (status :Status, result :Variant);
  disconnect @3 (connection :Int16, force :Int16) -> (status :Status);
  register @4 (realUsr :Bstr, realDmn :Bstr, machine :Bstr, monitor :Sink, outs :UInt8)
      -> (status :Status, userId :Int16);
  unregister @5 () -> (status :Status);
  checkMessageDate @6 (date :Bstr, outs :UInt8)
      -> (status :Status, numConnections :UInt32, numInMsgs :UInt32, numOutMsgs :UInt32,
          numUsers :UInt32);
  getLostMessages @7 (date :Bstr, userId :Int16, outs :UInt8)
      -> (status :Status, msgs :SafeArray, connections :SafeArray, msgIds :SafeArray,
          tmCreate :SafeArray, tmTrnsmt :SafeArray, userIds :SafeArray);
  isConnectionOK @8 (connection :Int16) -> (status :Status);
}
