/*
 * Runs volume queries against the machine's real file systems and maps file system names to drive
 * types. The first two tests each work in a temporary folder of their own and compare results with
 * one another or with stat, not with fixed sizes, so they don't depend on a particular disk. The
 * drive type test passes bare names and needs no such volume mounted.
 */
#include "platform/volume_query.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <sys/stat.h>

namespace {

TEST(VolumeQuery, ExistingFolderAndMissingSaveFolderShareTheirVolume) {
    qv_test::TempDir temp;
    platform::volume_stat_t here;
    ASSERT_TRUE(platform::query_volume(temp.path(), here));
    EXPECT_GT(here.total_bytes, 0u);
    EXPECT_GT(here.free_bytes, 0u);
    EXPECT_LE(here.free_bytes, here.total_bytes);
    EXPECT_FALSE(here.file_system.empty());
    EXPECT_NE(platform::drive_unknown, here.drive_type);

    // A save folder that does not exist yet still has a volume.
    platform::volume_stat_t missing;
    ASSERT_TRUE(platform::query_volume(temp.file("not/yet/made/"), missing));
    EXPECT_EQ(here.file_system, missing.file_system);
    EXPECT_EQ(here.serial_number, missing.serial_number);
    // Free space is left out of the comparison, because other programs may write to the volume
    // between the two queries.
    EXPECT_EQ(here.total_bytes, missing.total_bytes);
    EXPECT_EQ(here.device_id, missing.device_id);
    // Both "not" and "yet" are missing, so the search has to climb two levels to reach the
    // temporary folder.
    EXPECT_EQ(temp.path(), platform::nearest_existing_ancestor(temp.file("not/yet")));

    // The device number tells file systems apart (/dev/shm is a memory file
    // system of its own where it exists).
    struct stat own {}, shm {};
    ASSERT_EQ(0, ::stat(temp.path().c_str(), &own));
    EXPECT_EQ(static_cast<std::uint64_t>(own.st_dev), here.device_id);
    platform::volume_stat_t memory;
    // Where both paths lie on one device the numbers would be equal, so the check is passed over.
    if (::stat("/dev/shm", &shm) == 0 && shm.st_dev != own.st_dev) {
        ASSERT_TRUE(platform::query_volume("/dev/shm/not/yet", memory));
        EXPECT_NE(here.device_id, memory.device_id);
    }
}

TEST(VolumeQuery, RefusedPathsResetTheRecord) {
    qv_test::TempDir temp;
    const std::string file = temp.file("plain");
    std::FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fclose(f);

    // A plain file in the middle of a path rules out a folder below it, unlike the merely missing
    // folders above.
    for (const std::string& path : {std::string(), file + "/sub", file + "/sub/deeper"}) {
        SCOPED_TRACE(path);
        platform::volume_stat_t out;
        // Values left from earlier use show whether a failed query clears the record.
        out.total_bytes = 5;
        out.file_system = "stale";
        EXPECT_FALSE(platform::query_volume(path, out));
        EXPECT_EQ(0u, out.total_bytes);
        EXPECT_EQ("", out.file_system);
    }
    // The file itself is on a volume.
    platform::volume_stat_t out;
    EXPECT_TRUE(platform::query_volume(file, out));
}

TEST(VolumeQuery, DriveTypesByFileSystem) {
    EXPECT_EQ(platform::drive_fixed, platform::drive_type_of("ext4"));
    EXPECT_EQ(platform::drive_fixed, platform::drive_type_of("overlay"));
    EXPECT_EQ(platform::drive_remote, platform::drive_type_of("nfs4"));
    EXPECT_EQ(platform::drive_remote, platform::drive_type_of("fuse.sshfs"));
    EXPECT_EQ(platform::drive_ramdisk, platform::drive_type_of("tmpfs"));
    EXPECT_EQ(platform::drive_cdrom, platform::drive_type_of("iso9660"));
}

}  // namespace
