'use strict';

// Loads a static 64-bit little-endian ELF executable into an engine: every
// loadable segment is mapped (whole pages, with the segment's rights) and
// filled. Returns the entry point and the symbols of its symbol table, by
// name. Enough for examples/os-shim.js and its benchmark; bin/tindral-run.js
// has the full loader.
const { PROT } = require('../..');

const PT_LOAD = 1;
const SHT_SYMTAB = 2;

function loadElf(uc, file) {
  if (file.readUInt32BE(0) !== 0x7f454c46 || file[4] !== 2 || file[5] !== 1) {
    throw new Error('not a 64-bit little-endian ELF file');
  }
  const page = uc.pageSize;
  const phoff = Number(file.readBigUInt64LE(0x20));
  const phentsize = file.readUInt16LE(0x36);
  for (let i = 0; i < file.readUInt16LE(0x38); i++) {
    const at = phoff + i * phentsize;
    if (file.readUInt32LE(at) !== PT_LOAD) continue;
    const flags = file.readUInt32LE(at + 4);
    const offset = Number(file.readBigUInt64LE(at + 8));
    const vaddr = Number(file.readBigUInt64LE(at + 16));
    const filesz = Number(file.readBigUInt64LE(at + 32));
    const memsz = Number(file.readBigUInt64LE(at + 40));
    const start = Math.floor(vaddr / page) * page;
    const end = Math.ceil((vaddr + memsz) / page) * page;
    // ELF's p_flags are execute 1, write 2, read 4.
    const perms = (flags & 4 ? PROT.READ : 0) | (flags & 2 ? PROT.WRITE : 0) | (flags & 1 ? PROT.EXEC : 0);
    uc.memMap(start, end - start, perms);
    uc.memWrite(vaddr, file.subarray(offset, offset + filesz));
  }
  const symbols = {};
  const shoff = Number(file.readBigUInt64LE(0x28));
  const shentsize = file.readUInt16LE(0x3a);
  const section = (i) => {
    const at = shoff + i * shentsize;
    return {
      type: file.readUInt32LE(at + 4),
      offset: Number(file.readBigUInt64LE(at + 24)),
      size: Number(file.readBigUInt64LE(at + 32)),
      link: file.readUInt32LE(at + 40),
      entsize: Number(file.readBigUInt64LE(at + 56)),
    };
  };
  for (let i = 0; i < file.readUInt16LE(0x3c); i++) {
    const symtab = section(i);
    if (symtab.type !== SHT_SYMTAB) continue;
    const strtab = section(symtab.link);
    for (let at = symtab.offset; at < symtab.offset + symtab.size; at += symtab.entsize) {
      const nameAt = strtab.offset + file.readUInt32LE(at);
      const name = file.toString('latin1', nameAt, file.indexOf(0, nameAt));
      if (name) symbols[name] = file.readBigUInt64LE(at + 8);
    }
  }
  return { entry: file.readBigUInt64LE(0x18), symbols };
}

module.exports = { loadElf };
