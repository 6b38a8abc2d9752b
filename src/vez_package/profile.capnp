# The cycle-profile report file: one message whose root is `Profile`. A step is stored exactly
# as the package stores its profile plan's steps, so one decoder serves both files.
@0xb41391fc7d0158d2;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vez_package::schema");

using Package = import "application.capnp";

struct Profile {
  version @0 :UInt32;
  tileCount @1 :UInt64;
  tiles @2 :List(TileProfile);
}

struct TileProfile {
  tile @0 :UInt32;
  samples @1 :List(CycleSample);
}

struct CycleSample {
  startCycle @0 :UInt32;
  endCycle @1 :UInt32;
  step @2 :Package.ProfileStepPlan;
}
