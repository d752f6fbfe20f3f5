#!/usr/bin/env python3
# Usage: cavp_gcm_subset.py <gcmDecryptNNN.rsp or gcmEncryptExtIVNNN.rsp of python3-cryptography-vectors> <output>
# Keeps the groups with 96-bit IVs and 128-bit tags, and their first three
# records each; everything else of the CAVP file is left out.
import sys
src, dst = sys.argv[1], sys.argv[2]
keep, count = False, 0
blocks = open(src).read().replace('\r', '').split('\n\n')
res = []
params = {}
for b in blocks:
    s = b.strip('\n')
    if not s:
        continue
    if s.startswith('#'):
        res.append(s + '\n# Subset: the groups with IVlen 96 and Taglen 128, their first three records.')
        continue
    if s.startswith('['):
        params = dict(l.strip('[]').split(' = ') for l in s.split('\n'))
        keep = params['IVlen'] == '96' and params['Taglen'] == '128'
        count = 0
        if keep:
            res.append(s)
        continue
    if keep and count < 3:
        res.append(s)
        count += 1
open(dst, 'w').write('\n\n'.join(res) + '\n')
