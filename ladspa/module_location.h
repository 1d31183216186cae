// Where the LADSPA face finds the KLOR plug-in module: beside itself, or in
// the library directory one level up, which is where both land when
// installed and in the build tree alike:
//
//   installed    <libdir>/ladspa/klor_distortion_ladspa.so
//                <libdir>/libklor_distortion.so          ("../")
//   build tree   <build>/ladspa/klor_distortion_ladspa.so
//                <build>/libklor_distortion.so           ("../")
//   copied       ~/.ladspa/klor_distortion_ladspa.so
//                ~/.ladspa/libklor_distortion.so         (beside it)
//
// A LADSPA host hands the plug-in no path of its own (unlike LV2's bundle
// path), so the face asks the dynamic linker which file it was loaded from.
#pragma once

#include <string>
#include <vector>

namespace klor {
namespace ladspa {

// The candidates for a face living in `faceDir`, in the order they are tried.
std::vector<std::string> moduleCandidates(const std::string& faceDir);

// The directory of the shared object holding this code; empty if the
// dynamic linker cannot say.
std::string faceDirectory();

// The first candidate that exists; when none does, the first one, so that
// the error names where the face looked.
std::string modulePath();

}  // namespace ladspa
}  // namespace klor
