// The program that carries the test programs' precompiled headers (see mvr_test()).
