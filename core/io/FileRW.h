#pragma once
// Both directions of a file; code that reads and writes takes one of these.
#include "core/io/FileReader.h"
#include "core/io/FileWriter.h"

class IFileRW : public IFileReader, public IFileWriter {
public:
    // Both bases name Seek; implementations override the two with one
    // function, so either serves.
    using IFileReader::Seek;

protected:
    ~IFileRW() = default;
};
