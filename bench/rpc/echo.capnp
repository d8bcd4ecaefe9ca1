@0xb3baa074e101b701;
# The floor: the smallest call Cap'n Proto can make.
interface Echo {
  echo @0 (value :UInt64) -> (value :UInt64);
}
