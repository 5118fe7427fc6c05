// gopeer: an independent QUIC peer for the sync daemon's tests, quic-go 0.29
// with Go's crypto/tls. Each side shows a self-signed Ed25519 certificate;
// one JSON request and one answer per bidirectional stream, each ended by
// FIN; the dialler checks the listener's key against the id it dialled, the
// listener records the dialler's key.
//
//	gopeer listen [-alpn A]                 prints "READY <id> <addr>", then per
//	                                        connection "ACCEPT <peer>" and per
//	                                        request "REQUEST <json>"; answers
//	                                        {"echo":<request>,"peer":"<peer>"}
//	gopeer dial [-alpn A] [-nocert] ID ADDR JSON...
//	                                        prints "REPLY <answer>" per request,
//	                                        or "ERROR <text>" and exits 1
//	gopeer bench-connect ID ADDR N          N connections, one 1 KiB exchange each
//	gopeer bench-server                     answers every stream with "ok"
//	gopeer bench-bulk ID ADDR MIB           sends MIB MiB on one stream
package main

import (
	"context"
	"crypto/ed25519"
	"crypto/rand"
	"crypto/tls"
	"crypto/x509"
	"encoding/hex"
	"encoding/json"
	"errors"
	"flag"
	"fmt"
	"io"
	"math/big"
	"os"
	"strconv"
	"time"

	quic "github.com/lucas-clemente/quic-go"
)

const maxMessage = 1048576

func certificate(priv ed25519.PrivateKey) tls.Certificate {
	pub := priv.Public().(ed25519.PublicKey)
	tmpl := &x509.Certificate{
		SerialNumber: big.NewInt(7),
		NotBefore:    time.Now().Add(-time.Hour),
		NotAfter:     time.Now().Add(24 * time.Hour),
		KeyUsage:     x509.KeyUsageDigitalSignature,
	}
	tmpl.Subject.CommonName = hex.EncodeToString(pub)
	der, err := x509.CreateCertificate(rand.Reader, tmpl, tmpl, pub, priv)
	if err != nil {
		panic(err)
	}
	return tls.Certificate{Certificate: [][]byte{der}, PrivateKey: priv}
}

// checkKey accepts exactly one Ed25519 certificate, equal to want when set.
func checkKey(want []byte) func([][]byte, [][]*x509.Certificate) error {
	return func(raw [][]byte, _ [][]*x509.Certificate) error {
		if len(raw) != 1 {
			return errors.New("want exactly one certificate")
		}
		c, err := x509.ParseCertificate(raw[0])
		if err != nil {
			return err
		}
		pk, ok := c.PublicKey.(ed25519.PublicKey)
		if !ok {
			return errors.New("not an Ed25519 key")
		}
		if want != nil && string(pk) != string(want) {
			return fmt.Errorf("peer is %x, dialled %x", []byte(pk), want)
		}
		return nil
	}
}

func peerOf(conn quic.Connection) string {
	certs := conn.ConnectionState().TLS.PeerCertificates
	if len(certs) != 1 {
		return ""
	}
	if pk, ok := certs[0].PublicKey.(ed25519.PublicKey); ok {
		return hex.EncodeToString(pk)
	}
	return ""
}

func quicConfig() *quic.Config {
	return &quic.Config{HandshakeIdleTimeout: 10 * time.Second, MaxIdleTimeout: 30 * time.Second,
		MaxStreamReceiveWindow: 32 << 20, MaxConnectionReceiveWindow: 64 << 20}
}

func listen(priv ed25519.PrivateKey, alpn string, answer func(conn quic.Connection, s quic.Stream)) {
	tconf := &tls.Config{
		Certificates:           []tls.Certificate{certificate(priv)},
		NextProtos:             []string{alpn},
		ClientAuth:             tls.RequireAnyClientCert,
		VerifyPeerCertificate:  checkKey(nil),
		MinVersion:             tls.VersionTLS13,
		SessionTicketsDisabled: true,
	}
	ln, err := quic.ListenAddr("127.0.0.1:0", tconf, quicConfig())
	if err != nil {
		panic(err)
	}
	fmt.Printf("READY %x %s\n", []byte(priv.Public().(ed25519.PublicKey)), ln.Addr())
	for {
		conn, err := ln.Accept(context.Background())
		if err != nil {
			return
		}
		go func(conn quic.Connection) {
			if conn.ConnectionState().TLS.NegotiatedProtocol != alpn {
				conn.CloseWithError(1, "no ALPN negotiated")
				return
			}
			fmt.Printf("ACCEPT %s\n", peerOf(conn))
			for {
				s, err := conn.AcceptStream(context.Background())
				if err != nil {
					return
				}
				go answer(conn, s)
			}
		}(conn)
	}
}

func dial(priv ed25519.PrivateKey, alpn string, nocert bool, id string, addr string) (quic.Connection, error) {
	want, err := hex.DecodeString(id)
	if err != nil {
		return nil, err
	}
	tconf := &tls.Config{
		NextProtos:             []string{alpn},
		InsecureSkipVerify:     true, // no CA: the key is checked below
		VerifyPeerCertificate:  checkKey(want),
		MinVersion:             tls.VersionTLS13,
		SessionTicketsDisabled: true,
	}
	if !nocert {
		tconf.Certificates = []tls.Certificate{certificate(priv)}
	}
	return quic.DialAddr(addr, tconf, quicConfig())
}

func exchange(conn quic.Connection, request []byte) ([]byte, error) {
	s, err := conn.OpenStreamSync(context.Background())
	if err != nil {
		return nil, err
	}
	if _, err := s.Write(request); err != nil {
		return nil, err
	}
	s.Close()
	answer, err := io.ReadAll(io.LimitReader(s, maxMessage+1))
	if err != nil {
		return nil, err
	}
	if len(answer) > maxMessage {
		s.CancelRead(1)
		return nil, errors.New("answer longer than 1048576 bytes")
	}
	return answer, nil
}

func main() {
	_, priv, _ := ed25519.GenerateKey(rand.Reader)
	fs := flag.NewFlagSet(os.Args[1], flag.ExitOnError)
	alpn := fs.String("alpn", "velmora/vadivo-vudi/0", "application protocol")
	nocert := fs.Bool("nocert", false, "dial without a certificate")
	fs.Parse(os.Args[2:])
	args := fs.Args()
	switch os.Args[1] {
	case "listen":
		listen(priv, *alpn, func(conn quic.Connection, s quic.Stream) {
			req, err := io.ReadAll(io.LimitReader(s, maxMessage+1))
			if err != nil || len(req) > maxMessage {
				s.CancelRead(1)
				s.CancelWrite(1)
				return
			}
			fmt.Printf("REQUEST %s\n", req)
			var v interface{}
			if json.Unmarshal(req, &v) != nil {
				v = string(req)
			}
			out, _ := json.Marshal(map[string]interface{}{"echo": v, "peer": peerOf(conn)})
			s.Write(out)
			s.Close()
		})
	case "bench-server":
		listen(priv, *alpn, func(conn quic.Connection, s quic.Stream) {
			n, _ := io.Copy(io.Discard, s)
			s.Write([]byte(strconv.FormatInt(n, 10)))
			s.Close()
		})
	case "dial":
		fmt.Printf("SELF %x\n", []byte(priv.Public().(ed25519.PublicKey)))
		conn, err := dial(priv, *alpn, *nocert, args[0], args[1])
		if err != nil {
			fmt.Printf("ERROR %v\n", err)
			os.Exit(1)
		}
		for _, r := range args[2:] {
			answer, err := exchange(conn, []byte(r))
			if err != nil {
				fmt.Printf("ERROR %v\n", err)
				os.Exit(1)
			}
			fmt.Printf("REPLY %s\n", answer)
		}
		conn.CloseWithError(0, "done")
		time.Sleep(100 * time.Millisecond)
	case "bench-connect":
		n, _ := strconv.Atoi(args[2])
		request := make([]byte, 1024)
		start := time.Now()
		for i := 0; i < n; i++ {
			conn, err := dial(priv, *alpn, false, args[0], args[1])
			if err != nil {
				fmt.Printf("ERROR %v\n", err)
				os.Exit(1)
			}
			if _, err := exchange(conn, request); err != nil {
				fmt.Printf("ERROR %v\n", err)
				os.Exit(1)
			}
			conn.CloseWithError(0, "done")
		}
		fmt.Printf("RESULT %.1f connections/s\n", float64(n)/time.Since(start).Seconds())
	case "bench-bulk":
		mib, _ := strconv.Atoi(args[2])
		conn, err := dial(priv, *alpn, false, args[0], args[1])
		if err != nil {
			fmt.Printf("ERROR %v\n", err)
			os.Exit(1)
		}
		s, _ := conn.OpenStreamSync(context.Background())
		chunk := make([]byte, 1<<20)
		start := time.Now()
		for i := 0; i < mib; i++ {
			if _, err := s.Write(chunk); err != nil {
				fmt.Printf("ERROR %v\n", err)
				os.Exit(1)
			}
		}
		s.Close()
		got, _ := io.ReadAll(s)
		secs := time.Since(start).Seconds()
		fmt.Printf("RESULT %.1f MB/s (%s bytes)\n", float64(mib)*1.048576/secs, got)
		conn.CloseWithError(0, "done")
	}
}
