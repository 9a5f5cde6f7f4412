// SPDX-License-Identifier: MIT
// MyKVZ.aKVZ against the C++ decoder: the conformance vectors' frames (their
// sizes and checksums) and real files next to the kvz tool's raw output of
// them, pixel by pixel through GetPixel and byte by byte through LockBits;
// refusals, a width of 0 and no array.
//   mono KvzTest.exe MANIFEST DIR   (DIR holds X.kv and the tool's X.raw)
using System;
using System.Collections;
using System.Collections.Generic;
using System.Drawing;
using System.Drawing.Imaging;
using System.IO;
using System.Runtime.InteropServices;
using System.Web.Script.Serialization;
using KVZns;

static class KvzTest
{
    static int failures = 0;
    static int checks = 0;

    static void Check(bool ok, string what)
    {
        ++checks;
        if (ok) return;
        Console.Error.WriteLine("FAILED: " + what);
        ++failures;
    }

    static byte[] Hex(string hex)
    {
        byte[] bytes = new byte[hex.Length / 2];
        for (int i = 0; i < bytes.Length; ++i) bytes[i] = Convert.ToByte(hex.Substring(2 * i, 2), 16);
        return bytes;
    }

    static string Fnv1a64(byte[] bytes, int count)
    {
        ulong h = 0xCBF29CE484222325UL;
        for (int i = 0; i < count; ++i) h = (h ^ bytes[i]) * 0x100000001B3UL;
        return h.ToString("x16");
    }

    // The bitmap's pixel memory, read through LockBits, rows W x 4 bytes top-down.
    static byte[] Memory(Bitmap bitmap)
    {
        BitmapData data = bitmap.LockBits(new Rectangle(0, 0, bitmap.Width, bitmap.Height), ImageLockMode.ReadOnly,
                                          PixelFormat.Format32bppArgb);
        int row = bitmap.Width * 4;
        byte[] bytes = new byte[row * bitmap.Height];
        for (int y = 0; y < bitmap.Height; ++y) Marshal.Copy(data.Scan0 + y * data.Stride, bytes, y * row, row);
        bitmap.UnlockBits(data);
        return bytes;
    }

    // Pixel memory holds `decoded` then zeros, and GetPixel reads each pixel's
    // four bytes as blue, green, red, alpha.
    static void CheckBitmap(Bitmap bitmap, byte[] decoded, string name)
    {
        byte[] memory = Memory(bitmap);
        bool same = memory.Length >= decoded.Length;
        for (int i = 0; same && i < memory.Length; ++i) same = memory[i] == (i < decoded.Length ? decoded[i] : 0);
        Check(same, name + ": LockBits bytes are the decoded bytes, then zeros");
        bool pixels = true;
        for (int y = 0; pixels && y < bitmap.Height; ++y)
        {
            for (int x = 0; pixels && x < bitmap.Width; ++x)
            {
                int k = (y * bitmap.Width + x) * 4;
                Color c = bitmap.GetPixel(x, y);
                pixels = c.B == memory[k] && c.G == memory[k + 1] && c.R == memory[k + 2] && c.A == memory[k + 3];
            }
        }
        Check(pixels, name + ": GetPixel gives each pixel's blue, green, red, alpha");
        Check(bitmap.PixelFormat == PixelFormat.Format32bppArgb && (int)bitmap.PixelFormat == 0x26200A,
              name + ": Format32bppArgb");
    }

    static void Vectors(string manifest)
    {
        var json = (Dictionary<string, object>)new JavaScriptSerializer { MaxJsonLength = int.MaxValue }
                       .DeserializeObject(File.ReadAllText(manifest));
        int frames = 0, refusals = 0;
        foreach (Dictionary<string, object> v in (IEnumerable)json["vectors"])
        {
            if ((string)v["kind"] != "frame") continue;
            string name = (string)v["name"];
            byte[] container = Hex((string)v["hex"]);
            byte[] copy = (byte[])container.Clone();
            if (!v.ContainsKey("error"))
            {
                using (Bitmap bitmap = new MyKVZ().aKVZ(container))
                {
                    int W = container[6] | container[7] << 8, H = container[8] | container[9] << 8;
                    int n = (int)v["size"];
                    Check(bitmap.Width == W && bitmap.Height == H, name + ": the header's size");
                    byte[] memory = Memory(bitmap);
                    Check(Fnv1a64(memory, n) == (string)v["fnv1a64"], name + ": the first n bytes are the decoded frame");
                    byte[] decoded = new byte[n];
                    Array.Copy(memory, decoded, n);
                    CheckBitmap(bitmap, decoded, name);
                }
                ++frames;
            }
            else if ((string)v["error"] == "zero_dimension")
            {
                try
                {
                    new MyKVZ().aKVZ(container);
                    Check(false, name + ": ArgumentException");
                }
                catch (ArgumentException e)
                {
                    Check(!(e is ArgumentNullException) && e.Message.Contains("width and height must be positive"),
                          name + ": " + e.Message);
                }
            }
            else
            {
                try
                {
                    new MyKVZ().aKVZ(container);
                    Check(false, name + ": refused");
                }
                catch (DecodeError e)
                {
                    long offset = v.ContainsKey("rebuilt") ? -1 : (int)v["offset"];
                    Check(e.CodeName == (string)v["error"] && e.Offset == offset && e.Message.Length > 0,
                          name + ": " + e.CodeName + " at " + e.Offset + ": " + e.Message);
                }
                ++refusals;
            }
            bool unchanged = true;
            for (int i = 0; i < copy.Length; ++i) unchanged = unchanged && copy[i] == container[i];
            Check(unchanged, name + ": the array is unchanged");
        }
        Check(frames > 10 && refusals > 10, "the manifest's frames were found");
        Console.WriteLine("{0} frames and {1} refusals of the conformance vectors", frames, refusals);
    }

    static void Files(string dir)
    {
        int files = 0;
        foreach (string path in Directory.GetFiles(dir, "*.kv"))
        {
            byte[] raw = File.ReadAllBytes(Path.ChangeExtension(path, ".raw"));
            using (Bitmap bitmap = new MyKVZ().aKVZ(File.ReadAllBytes(path)))
            {
                Check((long)bitmap.Width * bitmap.Height * 4 >= raw.Length, path + ": size");
                CheckBitmap(bitmap, raw, Path.GetFileName(path));
            }
            ++files;
        }
        Check(files >= 9, "the sample and a file of each colour type");
        Console.WriteLine("{0} files against the tool's raw output", files);
    }

    static void Refusals()
    {
        try
        {
            new MyKVZ().aKVZ(null);
            Check(false, "no array: ArgumentNullException");
        }
        catch (ArgumentNullException e)
        {
            Check(e.ParamName == "buffer", "no array: " + e.Message);
        }
        try
        {
            new MyKVZ().aKVZ(new byte[0]);
            Check(false, "no bytes: refused");
        }
        catch (DecodeError e)
        {
            Check(e.CodeName == "empty_input", "no bytes: " + e.Message);
        }
        byte[] swapped = Hex("564b000500000400040000000000000001000000010000000100000000000000ff0000ff010f");
        try
        {
            new MyKVZ().aKVZ(swapped);
            Check(false, "a wrong magic: refused");
        }
        catch (DecodeError e)
        {
            Check(e.CodeName == "bad_magic" && e.Offset == 0 && e.Message == "not a KV container (magic 56 4B)",
                  "a wrong magic: " + e.Message);
            Console.WriteLine("refused as expected: {0} ({1}, code {2})", e.Message, e.CodeName, e.Code);
        }
    }

    static int Main(string[] args)
    {
        Vectors(args[0]);
        Files(args[1]);
        Refusals();
        if (failures > 0)
        {
            Console.Error.WriteLine("{0} of {1} checks failed", failures, checks);
            return 1;
        }
        Console.WriteLine("ok: {0} checks", checks);
        return 0;
    }
}
