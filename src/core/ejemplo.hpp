#pragma once
// A small sample delivery, so that a new user can try the tool before pointing
// it at real folders. The tests use it as their fixture too.
#include <string>

namespace ejemplo {

inline constexpr int ORIGINALES = 30;
inline constexpr const char* SUB = "las";

struct Entrega {
    std::string carpeta;
    std::string original;    // carpeta/original
    std::string localizado;  // carpeta/localizado
};

std::string carpeta();  // ~/.sonderal/ejemplo

// Writes carpeta/original (linea_001 … linea_030, 48 kHz mono 16-bit, lasting
// 1 + ((k-1) mod 8)/8 seconds, exact in binary) and carpeta/localizado (each
// take as linea_NNN.las.wav), replacing an earlier sample. Faults on purpose:
//   linea_004  no localized take
//   linea_012  localized at 44100 Hz
//   linea_017  localized 12 % longer
//   linea_023  localized without the sub-extension (linea_023.wav)
//   linea_040.las.wav  a localized file with no original
Entrega crear(const std::string& dir = carpeta());

}  // namespace ejemplo
