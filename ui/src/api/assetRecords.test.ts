import { describe, expect, it } from "vitest";
import { asset } from "../../tests/fakeApi";
import { assetRecordMaker } from "./assetRecords";

describe("the records of a long asset list", () => {
  it("hold the answer's fields in its order and share what repeats", () => {
    const answer = [
      asset("a", { color: "#112233", color_family: "blue" }),
      asset("b", { kind: "video", ext: "mp4", width: null, duration_ms: 4000 }),
      asset("c", { tags: [{ id: "t", name: "红", color: null, count: 1 }] }),
      asset("d"),
    ];
    const text = JSON.stringify(answer);
    const make = assetRecordMaker();
    const made = (JSON.parse(text) as typeof answer).map(make);
    expect(JSON.stringify(made)).toBe(text);
    expect({ ...made[2] }).toEqual(answer[2]);
    expect(made[0].tags).toBe(made[3].tags);
    expect(made[2].tags).toEqual(answer[2].tags);
  });
});
