import { describe, expect, it } from "vitest";
import { nameComparer } from "./filtering";

// A small deterministic generator, so a failing pair can be reproduced.
function random(seed: number) {
  return () => {
    seed = (seed * 1103515245 + 12345) & 0x7fffffff;
    return seed / 0x7fffffff;
  };
}

describe("name comparison", () => {
  const pieces = [
    ..."aAbBzZ019_-. ()~!@#$%^&*+=[]{};:'\",<>/?\\`|",
    ..."行重长乐细节海边日落森林城市人像一丁万",
    "é",
    "e\u0301",
    "Å",
    "a\u030a",
    "ａ",
    "１",
    "　",
    "😀",
    "ß",
    "æ",
  ];
  const collator = new Intl.Collator("zh");

  it("orders every pair as the collator does", () => {
    const next = random(17);
    const names = Array.from({ length: 3000 }, () => {
      const len = 1 + Math.floor(next() * 6);
      return Array.from({ length: len }, () => pieces[Math.floor(next() * pieces.length)]).join("");
    });
    const compare = nameComparer(names);
    const wrong: string[][] = [];
    for (let a = 0; a < names.length; a++) {
      for (let k = 0; k < 20; k++) {
        const b = Math.floor(next() * names.length);
        if (Math.sign(compare(a, b)) !== Math.sign(collator.compare(names[a], names[b]))) wrong.push([names[a], names[b]]);
      }
    }
    expect(wrong.slice(0, 5)).toEqual([]);
  });
});
