@0xdb9c0fd0e573634f;
# The gateway's client interfaces as they cross between processes. Every method
# answers with a Status: the callee's HRESULT and, for a failure, its error
# information. Texts are UTF-16 code units, so what the caller passed arrives
# unchanged (embedded NULs included) and a null text stays distinct from an empty one.

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("mvr::rpc::wire");

struct Bstr {
  union {
    null @0 :Void;
    units @1 :List(UInt16);
  }
}

struct ErrorInfo {
  source @0 :Bstr;
  description @1 :Bstr;
  iid @2 :Data;   # 16 bytes, in the GUID's text order
}

struct Status {
  hr @0 :Int32;
  union {
    none @1 :Void;
    info @2 :ErrorInfo;
  }
}

# A one-dimensional SAFEARRAY; the list kind keeps its element type.
struct SafeArray {
  lowerBound @0 :Int32;
  union {
    null @1 :Void;
    bstr @2 :List(Bstr);
    i2 @3 :List(Int16);
    i4 @4 :List(Int32);
    ui4 @5 :List(UInt32);
    i8 @6 :List(Int64);
    ui8 @7 :List(UInt64);
    bool @8 :List(Int16);
    ui1 @9 :List(UInt8);
    error @10 :List(Int32);
    variant @11 :List(Variant);
  }
}

struct Variant {
  union {
    empty @0 :Void;
    null @1 :Void;
    i2 @2 :Int16;
    i4 @3 :Int32;
    ui4 @4 :UInt32;
    i8 @5 :Int64;
    ui8 @6 :UInt64;
    bool @7 :Int16;
    ui1 @8 :UInt8;
    error @9 :Int32;
    bstr @10 :Bstr;
    array @11 :SafeArray;
    nullUnknown @12 :Void;
  }
}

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

# One interface pointer of an activated object.
struct Interface {
  status @0 :Status;
  union {
    none @1 :Void;
    broker @2 :BrokerKOV;
    admin @3 :Admin;
  }
}

# The object each connection starts from: activation by class id.
interface Activator {
  createInstance @0 (clsid :Data, iids :List(Data)) -> (status :Status, results :List(Interface));
}
