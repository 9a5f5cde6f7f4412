// SPDX-License-Identifier: MIT
// KVZns.MyKVZ for .NET: aKVZ(bytes) decodes one KV container into a
// System.Drawing.Bitmap through the C interface of the kvz library (libkvz).
//
// The bitmap is W x H in PixelFormat.Format32bppArgb and holds the decoded
// bytes as they are: byte k of the decoded frame is byte k of the pixel memory,
// so colour types 5 to 7 give one pixel per decoded pixel (bytes blue, green,
// red, alpha) and colour types 0 to 4 fill the first W x H x 2 or x 3 bytes,
// the rest 0 -- the bytes of the C++ KVZns::MyKVZ::aKVZ.
using System;
using System.Drawing;
using System.Drawing.Imaging;
using System.Runtime.InteropServices;
using System.Text;

[assembly: System.Reflection.AssemblyVersion("0.1.0.0")]

namespace KVZns
{
    // Why aKVZ refused a container: the library's code (Code, and its name
    // CodeName, e.g. "bad_magic"), the byte of the input it concerns (Offset,
    // -1 when none applies) and its message, e.g. "not a KV container (magic 56 4B)".
    public class DecodeError : Exception
    {
        public int Code { get; private set; }
        public string CodeName { get; private set; }
        public long Offset { get; private set; }

        internal DecodeError(int code, string codeName, long offset, string message) : base(message)
        {
            Code = code;
            CodeName = codeName;
            Offset = offset;
        }
    }

    public class MyKVZ
    {
        public MyKVZ()
        {
        }

        // Decodes the container in `buffer` (never modified) into a new bitmap
        // of the header's width and height. Throws ArgumentNullException for no
        // array, ArgumentException for a width or height of 0, DecodeError for
        // a container the library refuses, OutOfMemoryException when memory runs out.
        public Bitmap aKVZ(byte[] buffer)
        {
            if (buffer == null) throw new ArgumentNullException("buffer");
            IntPtr decoded;
            Native.Refusal refusal;
            int code = Native.kvz_bitmap_decode(buffer, (UIntPtr)buffer.Length, IntPtr.Zero, out decoded, out refusal);
            if (code != Native.Ok) throw Native.ExceptionFor(code, refusal);
            try
            {
                int W = Native.kvz_bitmap_width(decoded);
                int H = Native.kvz_bitmap_height(decoded);
                Bitmap bitmap = new Bitmap(W, H, PixelFormat.Format32bppArgb);
                try
                {
                    Fill(bitmap, Native.kvz_bitmap_pixels(decoded), W, H);
                    return bitmap;
                }
                catch
                {
                    bitmap.Dispose();
                    throw;
                }
            }
            finally
            {
                Native.kvz_bitmap_free(decoded);
            }
        }

        // Copies W x H x 4 bytes, rows of W x 4 top-down, into the bitmap's
        // pixel memory unchanged, a row at a time so that any stride is kept.
        static unsafe void Fill(Bitmap bitmap, IntPtr pixels, int W, int H)
        {
            BitmapData data = bitmap.LockBits(new Rectangle(0, 0, W, H), ImageLockMode.ReadWrite, bitmap.PixelFormat);
            try
            {
                long row = (long)W * 4;
                byte* from = (byte*)pixels;
                byte* to = (byte*)data.Scan0;
                for (int y = 0; y < H; ++y)
                {
                    Buffer.MemoryCopy(from + y * row, to + (long)y * data.Stride, row, row);
                }
            }
            finally
            {
                bitmap.UnlockBits(data);
            }
        }
    }

    static class Native
    {
        // libkvz: kvz.dll on Windows, libkvz.so (KVZns.dll.config maps it to the
        // versioned file under Mono) elsewhere.
        const string Library = "kvz";

        internal const int Ok = 0;

        [StructLayout(LayoutKind.Sequential)]
        internal struct Refusal
        {
            public int code;
            public long offset;
            [MarshalAs(UnmanagedType.ByValArray, SizeConst = 256)]
            public byte[] message;
        }

        [DllImport(Library)]
        internal static extern int kvz_bitmap_decode(byte[] container, UIntPtr size, IntPtr limits, out IntPtr bitmap,
                                                     out Refusal refusal);
        [DllImport(Library)]
        internal static extern int kvz_bitmap_width(IntPtr bitmap);
        [DllImport(Library)]
        internal static extern int kvz_bitmap_height(IntPtr bitmap);
        [DllImport(Library)]
        internal static extern IntPtr kvz_bitmap_pixels(IntPtr bitmap);
        [DllImport(Library)]
        internal static extern void kvz_bitmap_free(IntPtr bitmap);
        [DllImport(Library)]
        static extern IntPtr kvz_error_name(int code);

        // The library's refusal as the exception .NET code expects for it.
        internal static Exception ExceptionFor(int code, Refusal refusal)
        {
            int length = Array.IndexOf(refusal.message, (byte)0);
            string message = Encoding.UTF8.GetString(refusal.message, 0, length < 0 ? refusal.message.Length : length);
            string name = Marshal.PtrToStringAnsi(kvz_error_name(code));
            switch (name)
            {
                case "zero_dimension": return new ArgumentException(message, "buffer");
                case "out_of_memory": return new OutOfMemoryException(message);
                default: return new DecodeError(code, name, refusal.offset, message);
            }
        }
    }
}
