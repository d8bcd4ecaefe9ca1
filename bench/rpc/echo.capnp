@0xb3baa074e101b701;
# The floor: the smallest call Cap'n Proto can make.
interface Echo {
  echo @0 (value :UInt64) -> (value :UInt64);
}

# The floor of a large answer: texts of UTF-16 units, as the layer carries them.
interface Texts {
  texts @0 (count :UInt32, units :UInt32) -> (texts :List(List(UInt16)));
}
