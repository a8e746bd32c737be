#!/usr/bin/env python3
"""Precision and recall of grouped files against the labelled set, pair by pair.

    similarity_score.py SET_DIR OURS.json FINDIMAGEDUPES.txt JDUPES.txt
    similarity_score.py --videos SET_DIR OURS.json

A pair is a true duplicate when both files are the same scene's original or one of its
copies that keep the picture (exact, resized, recompressed, sideways); a true similar pair is
any two files of one scene (all of a scene's shots lie within minutes of each other). Our
similar groups leave out the duplicates but for their best, so what counts as ours for similar
is what the two lists show together: a duplicate stands for the others of its group.

With --videos the set is the one of `similarity-set videos`: a true duplicate pair is a clip
and one of its re-encoded or trimmed copies; the other files of a clip (another clip opening
alike, a shorter one, a still of its first frame) are duplicates of nothing, and every pair
that holds one is a wrong one.
"""
import itertools
import json
import os
import sys

videos = sys.argv[1] == '--videos'
if videos:
    set_dir, ours_file = sys.argv[2:4]
else:
    set_dir, ours_file, fid_file, jdupes_file = sys.argv[1:5]
labels = {}
with open(os.path.join(set_dir, 'labels.tsv')) as f:
    next(f)
    for line in f:
        name, scene, kind = line.rstrip('\n').split('\t')
        labels[name] = (int(scene), kind)

KEEPS_PICTURE = {'original', 'exact', 'duplicate'}
KEEPS_CLIP = {'original', 'reencoded', 'trimmed'}


def pairs_of(groups):
    out = set()
    for group in groups:
        for a, b in itertools.combinations(sorted(group), 2):
            out.add((a, b))
    return out


def truth(keep):
    groups = {}
    for name, (scene, kind) in labels.items():
        if keep(kind):
            groups.setdefault(scene, []).append(name)
    return pairs_of(groups.values())


true_duplicates = truth(lambda kind: kind in KEEPS_PICTURE)
true_similar = truth(lambda kind: True)
true_exact = truth(lambda kind: kind in {'original', 'exact'})


def score(found, expected):
    hit = len(found & expected)
    precision = hit / len(found) if found else 1.0
    recall = hit / len(expected) if expected else 1.0
    return precision, recall


ours = json.load(open(ours_file))


def print_mistakes(kind, found, expected):
    """What ours got wrong, by name, so that a threshold change can be judged by its cases."""
    for a, b in sorted(found - expected):
        print(f'  ours, wrongly {kind}: {a} ({labels[a][1]}) and {b} ({labels[b][1]})')
    for a, b in sorted(expected - found):
        print(f'  ours, missed {kind}: {a} ({labels[a][1]}) and {b} ({labels[b][1]})')


if videos:
    # Only the labelled files count: a stray file in the folder is no mistake of the grouping.
    found = {pair for pair in pairs_of(ours['duplicates']) if all(n in labels for n in pair)}
    expected = truth(lambda kind: kind in KEEPS_CLIP)
    p, r = score(found, expected)
    print(f"{'kind':<17}{'pairs':>7}{'precision':>11}{'recall':>8}")
    print(f"{'video duplicates':<17}{len(found):>7}{p:>11.3f}{r:>8.3f}")
    print_mistakes('duplicates', found, expected)
    sys.exit(0)


def name_groups(lines, split):
    groups = []
    for line in lines:
        names = [os.path.relpath(p, set_dir) for p in split(line) if p]
        if len(names) > 1:
            groups.append(names)
    return groups


def merged(groups):
    """The connected groups of files that any of `groups` joins."""
    parent = {}

    def find(x):
        parent.setdefault(x, x)
        while parent[x] != x:
            parent[x] = parent[parent[x]]
            x = parent[x]
        return x

    for group in groups:
        for name in group[1:]:
            parent[find(name)] = find(group[0])
    out = {}
    for name in parent:
        out.setdefault(find(name), []).append(name)
    return [g for g in out.values() if len(g) > 1]


ours_similar = merged(ours['duplicates'] + ours['similar'])

fid = name_groups(open(fid_file).read().splitlines(), lambda line: line.split(' '))
jd_blocks = open(jdupes_file).read().strip().split('\n\n')
jd = name_groups(jd_blocks, lambda block: block.split('\n'))

rows = [
    ('duplicates', 'ours', pairs_of(ours['duplicates']), true_duplicates),
    ('duplicates', 'findimagedupes', pairs_of(fid), true_duplicates),
    ('similar', 'ours', pairs_of(ours_similar), true_similar),
    ('similar', 'findimagedupes', pairs_of(fid), true_similar),
]
print(f"{'kind':<11}{'who':<16}{'pairs':>7}{'precision':>11}{'recall':>8}")
for kind, who, found, expected in rows:
    p, r = score(found, expected)
    print(f'{kind:<11}{who:<16}{len(found):>7}{p:>11.3f}{r:>8.3f}')
ours_exact = pairs_of(ours['exact'])
jd_exact = pairs_of(jd)
print(f'exact copies: ours {len(ours_exact)} pairs, jdupes -r {len(jd_exact)} pairs, '
      f"{'the same' if ours_exact == jd_exact else 'DIFFERENT'}; labelled {len(true_exact)}")

for kind, found, expected in (('duplicates', pairs_of(ours['duplicates']), true_duplicates),
                              ('similar', pairs_of(ours_similar), true_similar)):
    print_mistakes(kind, found, expected)
