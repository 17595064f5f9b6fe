#ifndef ONEBOX_VERSION_RECORD_H_
#define ONEBOX_VERSION_RECORD_H_

namespace velmora::version {
class Version;
}  // namespace velmora::version

namespace onebox {

// Fills `version` with this onebox build's own record. The onebox is built
// with quorin from the same tree, so it reports the same release.
void FillVersionRecord(velmora::version::Version* version);

}  // namespace onebox

#endif  // ONEBOX_VERSION_RECORD_H_
