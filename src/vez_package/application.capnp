# The package file: one message whose root is `Application`.
#
# Field order is the layout: every field is declared in the order that places it at its fixed
# slot, so reordering or inserting a field changes the file format.
@0xf731897fafb89193;

using Cxx = import "/capnp/c++.capnp";
$Cxx.namespace("vez_package::schema");

struct Application {
  formatVersion @0 :UInt32;
  compilerVersion @1 :Text;
  target @2 :Text;
  tileMemoryBase @3 :UInt32;
  tileMemorySize @4 :UInt32;
  tiles @5 :List(TileImage);
  inputs @6 :List(Binding);
  outputs @7 :List(Binding);
  weights @8 :List(Binding);
  hostExchange @9 :HostExchange;
  entryPoints @10 :List(EntryPoint);
  deviceConfigWrites @11 :List(DeviceConfigWrite);
  profileTiles @12 :List(TileProfilePlan);
  debugSymbols @13 :List(DebugSymbol);
  debugRegions @14 :List(DebugRegion);
}

struct TileImage {
  physicalTile @0 :UInt32;
  entryAddress @1 :UInt32;
  reserved @2 :UInt32;
  completionAddress @3 :UInt32;
  segments @4 :List(Segment);
}

struct Segment {
  address @0 :UInt32;
  memorySize @1 :UInt32;
  data @2 :Data;
  flags @3 :UInt32;
}

struct Binding {
  name @0 :Text;
  dtype @1 :Text;
  shape @2 :List(UInt32);
  slices @3 :List(RegionSlice);
  # Added after the first packages were written: absent there, so they read with no layouts.
  layouts @4 :List(SliceLayout);
}

struct SliceLayout {
  starts @0 :List(UInt32);
  logicalEnds @1 :List(UInt32);
  stored @2 :List(UInt32);
  data @3 :List(DataRun);
}

struct DataRun {
  offset @0 :UInt32;
  length @1 :UInt32;
  stride @2 :UInt32;
  count @3 :UInt32;
}

struct RegionSlice {
  tile @0 :UInt32;
  address @1 :UInt32;
  offset @2 :UInt64;
  size @3 :UInt64;
}

struct HostExchange {
  startupMark @0 :UInt32;
  commandPage @1 :UInt32;
  commandOffset @2 :UInt64;
  pages @3 :List(HostPage);
  attach @4 :List(UInt32);
  calls @5 :List(HostCall);
}

struct HostPage {
  id @0 :UInt32;
  size @1 :UInt64;
}

struct HostCall {
  name @0 :Text;
  command @1 :UInt32;
  phases @2 :UInt32;
  # Most calls run once; with this default a single invocation is stored as zero bits.
  invocations @3 :UInt32 = 1;
  inputs @4 :List(HostSlice);
  outputs @5 :List(HostSlice);
  inputBatchEnds @6 :List(UInt32);
  outputBatchEnds @7 :List(UInt32);
}

struct HostSlice {
  page @0 :UInt32;
  pageOffset @1 :UInt64;
  bufferOffset @2 :UInt64;
  length @3 :UInt64;
}

struct EntryPoint {
  name @0 :Text;
  reserved0 @1 :UInt32;
  reserved1 @2 :UInt32;
}

struct DeviceConfigWrite {
  offset @0 :UInt32;
  value @1 :UInt32;
}

struct TileProfilePlan {
  tile @0 :UInt32;
  steps @1 :List(ProfileStepPlan);
}

struct ProfileStepPlan {
  index @0 :UInt32;
  source @1 :UInt32;
  reserved0 @2 :UInt32;
  category @3 :ProfileStepCategory;
  phaseCycles @4 :UInt32;
  name @5 :Text;
  kind @6 :Text;
  metadata @7 :List(ProfileMetadata);
  exchangeActivity @8 :List(ProfileExchangeActivity);
}

enum ProfileStepCategory {
  exchange @0;
  work @1;
  sync @2;
  idle @3;
}

struct ProfileMetadata {
  key @0 :Text;
  value @1 :Text;
}

struct ProfileExchangeActivity {
  role @0 :ExchangeActivityRole;
  startCycle @1 :UInt32;
  cycle @2 :UInt32;
}

enum ExchangeActivityRole {
  send @0;
  receive @1;
}

struct DebugSymbol {
  address @0 :UInt32;
  name @1 :Text;
}

struct DebugRegion {
  tile @0 :UInt32;
  start @1 :UInt32;
  size @2 :UInt32;
  name @3 :Text;
}
