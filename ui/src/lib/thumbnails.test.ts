import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { deferred, installFakeApi, removeFakeApi } from "../../tests/fakeApi";
import { forgetEmptyThumbnails, recordedThumbnail, resetThumbnailCache, thumbnailFor } from "./thumbnails";

let fake: ReturnType<typeof installFakeApi>;
const A = { id: "a", size: 10, mtime: 1 };

beforeEach(() => {
  resetThumbnailCache();
  fake = installFakeApi();
});
afterEach(removeFakeApi);

describe("thumbnail cache", () => {
  it("shares one request between screens asking at once, then answers from the cache", async () => {
    const answer = deferred<string | null>();
    fake.handlers.ensure_thumbnail = () => answer.promise;
    const one = thumbnailFor(A);
    const two = thumbnailFor(A);
    answer.resolve("/t/a.jpg");
    expect(await Promise.all([one, two])).toEqual(["/t/a.jpg", "/t/a.jpg"]);
    expect(await thumbnailFor(A)).toBe("/t/a.jpg");
    expect(fake.callsOf("ensure_thumbnail")).toEqual([{ cmd: "ensure_thumbnail", args: { assetId: "a" } }]);
  });

  it("remembers a failure as no thumbnail until a scan, then asks again", async () => {
    fake.handlers.ensure_thumbnail = () => {
      throw "decode failed";
    };
    expect(await thumbnailFor(A)).toBeNull();
    expect(await thumbnailFor(A)).toBeNull();
    expect(fake.callsOf("ensure_thumbnail")).toHaveLength(1);
    forgetEmptyThumbnails();
    fake.handlers.ensure_thumbnail = () => "/t/a.jpg";
    expect(await thumbnailFor(A)).toBe("/t/a.jpg");
  });

  it("asks again for a file whose size or modification time changed", async () => {
    fake.handlers.ensure_thumbnail = () => "/t/a.jpg";
    await thumbnailFor(A);
    expect(recordedThumbnail({ ...A, mtime: 2 })).toBeUndefined();
    await thumbnailFor({ ...A, mtime: 2 });
    expect(fake.callsOf("ensure_thumbnail")).toHaveLength(2);
  });

  it("does not keep an empty answer asked before a scan that ended first", async () => {
    const answer = deferred<string | null>();
    fake.handlers.ensure_thumbnail = () => answer.promise;
    const pending = thumbnailFor(A);
    forgetEmptyThumbnails();
    answer.resolve(null);
    await pending;
    expect(recordedThumbnail(A)).toBeUndefined();
  });
});
