// Photo folders and process helpers shared by the library benchmarks.
//
// The trees are written once and kept under the temporary folder between runs, since writing
// 100,000 files costs more than the benchmarks that read them; a tree is complete only once
// it has been renamed into place, so an interrupted run never leaves half a tree behind.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/library/folder_photo_library.h"

namespace dd::bench {

// `count` one-byte files named .jpg in 100 folders: the indexer keeps them as assets without
// facts, so they cost the walk and the catalog and nothing else.
std::filesystem::path tinyFileTree(std::size_t count);

// The catalog of tinyFileTree(count), indexed once and kept next to it; opening a library on
// it only checks the tree.
std::filesystem::path tinyFileCatalog(std::size_t count);

// A catalog of `count` assets written row by row through the catalog (no files behind them):
// a phone's and a card's folders, a tenth videos, dates five years long with ties. Kept
// between runs like the trees.
std::filesystem::path syntheticCatalog(std::size_t count);
// Writes the rows of syntheticCatalog(count) into `catalog`, 20,000 to a transaction.
void writeSyntheticRows(platform::linux_desktop::Catalog& catalog, std::size_t count);

// `count` small JPEGs (a few KB each) with EXIF dates, in 20 folders.
std::filesystem::path photoTree(std::size_t count);

// `pictures` stills and as many short clips (copies of one small JPEG and one 0.3 s movie),
// in 20 folders: with `paired`, each clip has its still's stem (IMG_00001.JPG and
// IMG_00001.MOV, one Live Photo); without, no clip's stem is a still's (CLIP_00001.MOV), so
// the same files make twice as many assets.
std::filesystem::path stillAndClipTree(std::size_t pictures, bool paired);

// The library on `root` with its catalog at `catalog`, access granted and no progress bar;
// opening it indexes the folder (and waits for that). Aborts when the catalog cannot be opened.
std::unique_ptr<platform::linux_desktop::FolderPhotoLibrary> openLibrary(
    const std::filesystem::path& root, const std::filesystem::path& catalog);

// Wall seconds from starting `arguments` (searched in PATH, no shell, standard output on
// /dev/null) to its exit. Aborts unless it exits with 0.
double runProgramSeconds(const std::vector<std::string>& arguments);

// CPU seconds of the whole process, every thread.
double processCpuSeconds();

}  // namespace dd::bench
