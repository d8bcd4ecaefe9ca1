@0xdb9c0fd0e573634f;
# What every remote interface is built from, and activation by class id. Every
# method of a remote interface answers with a Status, its first field (@0): the callee's
# HRESULT and, for a failure, its error information. (A call the server refuses unread is
# answered with that Status alone.) Texts are UTF-16 code units, so what the caller
# passed arrives unchanged (embedded NULs included) and a null text stays distinct
# from an empty one.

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

# One interface pointer of an activated object. Its capabilities are of the interface's
# own schema, found by the interface id the activation asked for.
struct Interface {
  status @0 :Status;
  object @1 :Capability;  # null when the object does not answer for the interface
  nested @2 :Capability;  # the same, for the calls the client makes from a callback into it
}

# The object each connection starts from: activation by class id.
interface Activator {
  createInstance @0 (clsid :Data, iids :List(Data)) -> (status :Status, results :List(Interface));
}
