// Empty: the load source is host::LoadAvg itself (see DefaultSources in sources.cpp). The file
// stays only as long as src/collect/CMakeLists.txt lists it.
