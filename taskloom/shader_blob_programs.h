// Readers of shader blobs that hold more than one program.
//
// Such a blob keeps the single-program layout of the copy shader
// (copy_shader.h) and chains its programs: the prefix's word at byte 8 is the
// blob's size, at byte 12 the offset of the first program's "Shdr" header and
// at byte 16 the number of programs. A program is its 16-byte header (magic,
// stage, register-block bytes, code bytes), its register block and its code;
// the next program's header follows that code. Each program's register block
// and code are located as parseShaderBlob locates them.
//
// The blob is outside input: every offset and size is checked against
// blobBytes, and nothing outside the blob is read.
#pragma once

#include <cstdint>

#include "taskloom/copy_shader.h"

namespace taskloom {

// The second program's parts; false when the blob has fewer than two
// programs or any of its fields leads outside it (parts then untouched).
bool parseSecondShaderProgram(ShaderBlobParts* parts, const uint8_t* blob, uint32_t blobBytes);
// Both programs' parts, on the same terms.
bool parseShaderProgramPair(ShaderBlobParts (&parts)[2], const uint8_t* blob, uint32_t blobBytes);

}  // namespace taskloom
